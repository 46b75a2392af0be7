#!/usr/bin/env python3
"""Checks the schema description files and writes the step tables that the declaration
interpreter (vmdbSchemaFrame.cc) runs.

Usage: vmdbschema_gen.py --out DIR [--name BASE] [--source-root DIR] FILE.def...

Writes DIR/BASE.h and DIR/BASE.cc (BASE defaults to vmdbSchemaTables). Every problem is
reported as "FILE:LINE: error: TEXT" on stderr and makes the run exit with 1 without
writing anything. The output depends only on the files given (read in name order), so two
runs over the same files write the same bytes.

The format of the description files is described in lib/vmdbschema/defs/README.md.
"""

import argparse
import os
import re
import sys

TYPES = {'node': 0, 'STR': 1, 'INT': 2, 'BOOL': 3, 'ENUM': 4, 'XREF': 5, 'ONEOF': 6,
         'BASE64': 7}
TYPE_MACROS = ['VMDB_TYPE_NODE', 'VMDB_TYPE_STR', 'VMDB_TYPE_INT', 'VMDB_TYPE_BOOL',
               'VMDB_TYPE_ENUM', 'VMDB_TYPE_XREF', 'VMDB_TYPE_ONEOF', 'VMDB_TYPE_BINARY']
SOURCES = ('projSchema', 'vmdbSchema', 'vmSchema')
# Bounds of the declaration state: the path buffer (a resolved path has at most 253
# characters, both "/" included), the access stack and the choice list.
MAX_PATH = 253
MAX_DEPTH = 255
MAX_CHOICES = 255
MAX_BLOCKS = 16          # nesting of access blocks in one function (saved values)
INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1

IDENT = re.compile(r'[A-Za-z_][A-Za-z0-9_]*$')
NAME = re.compile(r'[^\s/"`|\\]+$')
INT_TEXT = re.compile(r'[ \t\n\v\f\r]*([+-]?[0-9]+)')

ANCHOR = object()        # the entry value of the access stack: whatever the caller has
KEEP = object()          # a callee that leaves the current name as it found it


class Fail(Exception):
    def __init__(self, file, line, text):
        super().__init__('%s:%d: error: %s' % (file, line, text))


# ---- Parsing --------------------------------------------------------------------------

class Row:
    """One table row: path (tuple of names, () for the anchor), kind, and its columns."""

    def __init__(self, file, line):
        self.file, self.line = file, line
        self.path = ()
        self.kind = None          # a TYPES key, 'derived', 'access' or 'subtree'
        self.choices = None
        self.target = None
        self.default = None
        self.access = None
        self.callee = None
        self.source = None


class Directive:
    def __init__(self, file, line, word, value=None):
        self.file, self.line, self.word, self.value = file, line, word, value


class Function:
    def __init__(self, name, source, file, line):
        self.name, self.source, self.file, self.line = name, source, file, line
        self.items = []
        self.end_line = line
        self.done = False
        self.busy = False


def split_cells(text, fail):
    """Splits "| a | b |" into stripped cells; a "|" inside double quotes is text."""
    if not text.startswith('|') or not text.endswith('|') or len(text) < 2:
        fail('a row begins and ends with "|"')
    cells, cur, quoted = [], [], False
    for ch in text[1:-1]:
        if ch == '"':
            quoted = not quoted
        if ch == '|' and not quoted:
            cells.append(''.join(cur).strip())
            cur = []
        else:
            cur.append(ch)
    if quoted:
        fail('unbalanced double quote')
    cells.append(''.join(cur).strip())
    return cells


def parse_quoted_list(text, fail, what):
    """Parses '"a", "b"' into ['a', 'b']."""
    out, i = [], 0
    while True:
        while i < len(text) and text[i] == ' ':
            i += 1
        if i >= len(text) or text[i] != '"':
            fail('%s: expected a double-quoted string' % what)
        j = text.find('"', i + 1)
        out.append(text[i + 1:j])
        i = j + 1
        while i < len(text) and text[i] == ' ':
            i += 1
        if i == len(text):
            return out
        if text[i] != ',':
            fail('%s: expected "," between strings' % what)
        i += 1


def parse_quoted(text, fail, what):
    items = parse_quoted_list(text, fail, what)
    if len(items) != 1:
        fail('%s: expected one double-quoted string' % what)
    return items[0]


def parse_path(cell, fail):
    if len(cell) < 2 or cell[0] != '`' or cell[-1] != '`':
        fail('the path is written in backticks')
    text = cell[1:-1]
    if text == '(anchor)':
        return ()
    parts = text.split('/')
    for p in parts:
        if p == '' or p in ('.', '..') or not NAME.match(p):
            fail('bad path %s: names are not empty, ".", ".." and hold no blank, "/", '
                 'quote, backtick, "|" or "\\"' % cell)
    return tuple(parts)


def parse_row(file, line, text):
    def fail(msg):
        raise Fail(file, line, msg)

    cells = split_cells(text, fail)
    if len(cells) != 5:
        fail('a row has five columns (Path, Type, Default, Access, Callee or source), '
             'not %d' % len(cells))
    if cells[0] == 'Path' or re.fullmatch(r'-*', cells[0].replace(':', '')):
        return None                       # header or separator line of a table
    row = Row(file, line)
    row.path = parse_path(cells[0], fail)
    typ = cells[1]
    word = typ.split(' ', 1)[0]
    rest = typ[len(word):].strip()
    if word in TYPES and word not in ('ENUM', 'XREF'):
        if rest:
            fail('unexpected text after type %s' % word)
        row.kind = word
    elif word == 'ENUM':
        row.kind = 'ENUM'
        row.choices = parse_quoted_list(rest, fail, 'ENUM choices')
        if len(row.choices) > MAX_CHOICES:
            fail('an ENUM has at most %d choices, not %d' % (MAX_CHOICES, len(row.choices)))
    elif word == 'XREF':
        row.kind = 'XREF'
        if not rest.startswith('to '):
            fail('write a cross reference as XREF to "target"')
        row.target = parse_quoted(rest[3:], fail, 'XREF target')
        if row.target == '':
            fail('an XREF needs a target')
    elif word in ('derived', 'access', 'subtree'):
        if rest:
            fail('unexpected text after %s' % word)
        row.kind = word
    else:
        fail('unknown type "%s"' % typ)
    if cells[2]:
        row.default = parse_quoted(cells[2], fail, 'default')
    if cells[3]:
        if not re.fullmatch(r'[0-7]', cells[3]):
            fail('access is blank or one of 0 to 7, not "%s"' % cells[3])
        row.access = int(cells[3])
    extra = cells[4]
    if row.kind == 'subtree':
        name = extra.strip('`')
        if not IDENT.match(name):
            fail('a subtree row names its declaration function in the last column')
        row.callee = name
    elif row.kind == 'derived':
        row.source = parse_quoted(extra, fail, 'derived source')
        if row.source == '':
            fail('a derived row needs a source path')
    elif extra:
        fail('the last column is only for the callee of a subtree row or the source of '
             'a derived row')
    if row.path == () and row.kind != 'subtree':
        fail('(anchor) stands only in subtree rows')
    if row.kind in ('subtree', 'derived', 'access') and row.default is not None:
        fail('a %s row has no default' % row.kind)
    if row.kind in ('subtree', 'derived') and row.access is not None:
        fail('a %s row has no access value of its own' % row.kind)
    if row.kind == 'access' and row.access is None:
        fail('an access row gives its access value')
    check_default(row, fail)
    return row


def check_default(row, fail):
    d = row.default
    if d is None:
        return
    k = row.kind
    if k in ('node', 'ONEOF', 'XREF', 'BASE64'):
        fail('a %s node has no default' % k)
    if k == 'BOOL' and d not in ('0', '1'):
        fail('BOOL default "%s" is not "0" or "1"' % d)
    if k == 'INT':
        m = INT_TEXT.match(d)
        if not m or not INT64_MIN <= int(m.group(1)) <= INT64_MAX:
            fail('INT default "%s" is not a 64-bit decimal number' % d)
    if k == 'ENUM' and d not in row.choices:
        fail('ENUM default "%s" is not one of its choices' % d)


def parse_file(path, label, functions, order):
    try:
        with open(path, encoding='utf-8') as f:
            lines = f.read().split('\n')
    except (OSError, UnicodeDecodeError) as e:
        raise Fail(label, 0, 'cannot read: %s' % e)
    fn = None
    for n, raw in enumerate(lines, 1):
        text = raw.strip()
        if not text or text.startswith('#'):
            continue
        if text.startswith('|'):
            if fn is None:
                raise Fail(label, n, 'a row before the first "function" line')
            row = parse_row(label, n, text)
            if row is not None:
                fn.items.append(row)
                fn.end_line = n
            continue
        words = text.split()
        if words[0] == 'function':
            if len(words) != 3 or not IDENT.match(words[1]) or words[2] not in SOURCES:
                raise Fail(label, n, 'write "function NAME SOURCE" with SOURCE one of '
                           + ', '.join(SOURCES))
            if words[1] in functions:
                other = functions[words[1]]
                raise Fail(label, n, 'function %s is already described at %s:%d'
                           % (words[1], other.file, other.line))
            fn = Function(words[1], words[2], label, n)
            functions[fn.name] = fn
            order.append(fn)
        elif words[0] in ('access', 'block'):
            if len(words) != 2 or not re.fullmatch(r'[0-7]', words[1]):
                raise Fail(label, n, 'write "%s N" with N from 0 to 7' % words[0])
            if fn is None:
                raise Fail(label, n, 'a directive before the first "function" line')
            fn.items.append(Directive(label, n, words[0], int(words[1])))
            fn.end_line = n
        elif words[0] == 'end' and len(words) == 1:
            if fn is None:
                raise Fail(label, n, 'a directive before the first "function" line')
            fn.items.append(Directive(label, n, 'end'))
            fn.end_line = n
        else:
            raise Fail(label, n, 'not a row, a comment or a directive (function, access, '
                       'block, end): %s' % text[:40])


# ---- Checking and step inference ------------------------------------------------------

class Decl:
    """What a function's run leaves declared at one path (relative to its anchor)."""

    def __init__(self, kind, default, choices, target, access, derived, own, where):
        self.kind, self.default, self.choices, self.target = kind, default, choices, target
        self.access = access      # int, or ANCHOR for the access in force at the anchor
        self.derived = derived    # copies: (copy root, source root) relative to the node
        self.own = own            # declared by a row of this function
        self.where = where        # (file, line) of the row that declares it

    def same_schema(self, other):
        return (self.kind == other.kind and (self.default or '') == (other.default or '')
                and self.choices == other.choices and self.target == other.target
                and self.derived == other.derived)


def rel_path(frm, to):
    """The relative path that the declaration path resolves to go from frm to to."""
    common = 0
    while common < min(len(frm), len(to)) and frm[common] == to[common]:
        common += 1
    parts = ['..'] * (len(frm) - common) + list(to[common:])
    return '/'.join(parts)


def resolve(base, rel):
    """Resolves rel against base; a path above the anchor keeps leading ".." names."""
    if rel.startswith('/'):
        return None                            # absolute: outside the function's view
    out = list(base)
    for p in rel.strip('/').split('/'):
        if p == '..':
            if out and out[-1] != '..':
                out.pop()
            else:
                out.append('..')
        elif p and p != '.':
            out.append(p)
    return tuple(out)


def path_text(path):
    return '/' + ''.join(p + '/' for p in path)


class Builder:
    """Infers the steps of one function from its rows and checks them."""

    def __init__(self, fn, functions):
        self.fn, self.functions = fn, functions
        self.steps = []
        self.decls = {}           # path -> Decl, in declaration order
        self.events = []          # the run as seen by a caller: nodes and copies
        self.depth = 0
        self.levels = [()]        # path on entering each level
        self.cur = ()
        self.cur_name = KEEP
        self.stack = [ANCHOR]
        self.blocks = []          # (depth, path, slot, line) of each open access block
        self.saved = []           # the access value each open block restores
        self.max_blocks = 0
        self.max_depth = 0

    def fail(self, line, text):
        raise Fail(self.fn.file, line, text)

    def emit(self, op, line, **kw):
        step = dict(op=op, line=line)
        step.update(kw)
        self.steps.append(step)

    # Navigation: the steps that bring the declaration path to `target`.
    def navigate(self, target, line, what):
        while self.cur != target:
            n = len(self.cur)
            if target[:n] == self.cur:
                nxt = target[:n + 1]
                if self.cur_name == target[n] and nxt in self.decls:
                    self.descend(line)
                    continue
                d = self.decls.get(target)
                if d is None:
                    self.fail(line, '%s: %s is not declared before it'
                              % (what, path_text(target)))
                first = self.decls.get(nxt)
                if first is not None and first.own:
                    self.fail(line, '%s: %s is declared by this function but not just '
                              'before its children (rows out of order?)'
                              % (what, path_text(nxt)))
                # A path that a nested declaration made: reached by a change of path.
                self.emit('CHDIR', line, text=rel_path(self.cur, target))
                self.cur = target
                self.cur_name = None
                continue
            base = self.levels[self.depth]
            if self.cur != base:
                self.emit('CHDIR', line, text=rel_path(self.cur, base))
                self.cur = base
                self.cur_name = None
                continue
            if self.depth == 0:
                self.fail(line, '%s: %s lies outside the function\'s anchor'
                          % (what, path_text(target)))
            if self.blocks and self.blocks[-1][0] == self.depth:
                self.fail(line, '%s: climbs out of the access block opened at line %d'
                          % (what, self.blocks[-1][3]))
            self.emit('ASCEND', line)
            self.depth -= 1
            self.levels.pop()
            self.stack.pop()
            self.cur = self.cur[:-1]
            self.cur_name = None

    def descend(self, line):
        if self.depth + 1 > MAX_DEPTH:
            self.fail(line, 'nests deeper than %d levels' % MAX_DEPTH)
        self.emit('DESCEND', line)
        self.depth += 1
        self.cur = self.cur + (self.cur_name,)
        self.levels.append(self.cur)
        self.stack.append(self.stack[-1])
        self.max_depth = max(self.max_depth, self.depth)

    def check_path_len(self, path, line):
        if len(path_text(path)) > MAX_PATH:
            self.fail(line, 'path %s is longer than %d characters'
                      % (path_text(path), MAX_PATH))

    def declare(self, path, decl, line):
        self.check_path_len(path, line)
        old = self.decls.get(path)
        if old is not None:
            if not old.same_schema(decl):
                self.fail(line, '%s is declared again with another type, default, choices, '
                          'target or source (first at %s:%d)'
                          % (path_text(path), old.where[0], old.where[1]))
            return old                        # the first declaration's access stays
        self.decls[path] = decl
        return decl

    def copy(self, dst, src, access, line, where):
        """A derived subtree: a copy of what is declared under src when the step runs."""
        if src is None or (src and src[0] == '..'):
            return                             # outside this function's view
        items = [(p, d) for p, d in self.decls.items() if p[:len(src)] == src]
        for p, d in items:
            newp = dst + p[len(src):]
            self.declare(newp, Decl(d.kind, d.default, d.choices, d.target, access,
                                    (rel_path(newp, dst), rel_path(newp, src)), False,
                                    where), line)

    def replay(self, events, line, where):
        """Declares what a callee's run declares at the current path."""
        base, in_force = self.cur, self.stack[-1]
        for ev in events:
            if ev[0] == 'node':
                _, rel, d = ev
                acc = in_force if d.access is ANCHOR else d.access
                nd = Decl(d.kind, d.default, d.choices, d.target, acc, d.derived, False,
                          d.where)
                self.declare(base + rel, nd, line)
                self.events.append(('node', base + rel, nd))
            else:
                _, dst, src, acc = ev
                src = None if src is None else resolve(base, '/'.join(src))
                self.copy(base + dst, src, acc, line, where)
                self.events.append(('copy', base + dst, src, acc))

    def check_access(self, row, produced):
        parent = row.path[:-1]
        if row.access is not None:
            if produced is ANCHOR or produced != row.access:
                self.fail(row.line, '%s: the row states access %d but the steps give %s'
                          % (path_text(row.path), row.access, access_text(produced)))
        else:
            want = self.decls[parent].access if parent else ANCHOR
            if produced is not want and produced != want:
                self.fail(row.line, '%s: a blank access means %s (its parent\'s), but the '
                          'steps give %s' % (path_text(row.path), access_text(want),
                                             access_text(produced)))

    def next_row_target(self, i):
        items = self.fn.items
        for it in items[i + 1:]:
            if isinstance(it, Directive):
                if it.word == 'end':
                    return None
                continue
            return it.path if it.kind == 'subtree' else it.path[:-1]
        return ()

    def build(self):
        fn, items = self.fn, self.fn.items
        i = 0
        while i < len(items):
            it = items[i]
            if isinstance(it, Directive):
                self.directive(it, i)
                i += 1
                continue
            row = it
            if row.kind == 'access':
                self.fail(row.line, 'an access row follows the derived row of the same path')
            if row.kind == 'subtree':
                self.subtree(row)
                i += 1
                continue
            parent = row.path[:-1]
            if parent and parent not in self.decls:
                self.fail(row.line, 'the parent %s of %s is not declared before it'
                          % (path_text(parent), path_text(row.path)))
            self.navigate(parent, row.line, path_text(row.path))
            name = row.path[-1]
            where = (row.file, row.line)
            if row.kind == 'derived':
                nxt = items[i + 1] if i + 1 < len(items) else None
                if not isinstance(nxt, Row) or nxt.kind != 'access' or nxt.path != row.path:
                    self.fail(row.line, 'a derived row is followed by the access row of '
                              'the same path')
                src = resolve(row.path, row.source)
                self.emit('DERIVE', row.line, name=name, text=row.source, value=nxt.access)
                self.cur_name = name
                self.copy(row.path, src, nxt.access, row.line, where)
                self.events.append(('copy', row.path, src, nxt.access))
                i += 2
                continue
            produced = self.stack[-1]
            decl = Decl(row.kind, row.default, row.choices, row.target, produced, None,
                        True, where)
            decl = self.declare(row.path, decl, row.line)
            self.check_access(row, decl.access)
            if row.kind == 'ENUM':
                self.emit('ENUM', row.line, name=name, text=row.default,
                          choices=row.choices)
            elif row.kind == 'XREF':
                self.emit('XREF', row.line, name=name, text=row.target)
            else:
                self.emit('NODE', row.line, name=name, text=row.default,
                          value=TYPES[row.kind])
            self.cur_name = name
            self.events.append(('node', row.path, decl))
            i += 1
        self.navigate((), fn.end_line, 'end of %s' % fn.name)
        if self.blocks:
            self.fail(self.blocks[-1][3], 'access block not closed by "end"')

    def directive(self, it, i):
        if it.word == 'end':
            if not self.blocks:
                self.fail(it.line, '"end" without an open access block')
            depth, path, slot, _ = self.blocks[-1]
            if self.depth < depth:
                self.fail(it.line, 'the block ends above the level where it began')
            # Climb back to where the block began, inside the block.
            while self.depth > depth or self.cur != path:
                if self.cur != self.levels[self.depth]:
                    self.emit('CHDIR', it.line, text=rel_path(self.cur, self.levels[self.depth]))
                    self.cur = self.levels[self.depth]
                    self.cur_name = None
                    continue
                if self.depth == depth:
                    self.fail(it.line, 'the block ends at another path than it began')
                self.emit('ASCEND', it.line)
                self.depth -= 1
                self.levels.pop()
                self.stack.pop()
                self.cur = self.cur[:-1]
                self.cur_name = None
            self.blocks.pop()
            self.emit('BLOCK_END', it.line, slot=slot)
            self.stack[-1] = self.saved.pop()
            return
        # The statement applies where the next row is declared; a next row whose parent
        # is missing reports that itself, with its own line.
        target = self.next_row_target(i)
        if target is not None and (not target or target in self.decls):
            self.navigate(target, it.line, '"%s %d"' % (it.word, it.value))
        if it.word == 'access':
            self.emit('ACCESS', it.line, value=it.value)
            self.stack[-1] = it.value
        else:
            slot = len(self.blocks)
            if slot >= MAX_BLOCKS:
                self.fail(it.line, 'access blocks nest deeper than %d' % MAX_BLOCKS)
            self.blocks.append((self.depth, self.cur, slot, it.line))
            self.max_blocks = max(self.max_blocks, slot + 1)
            self.saved.append(self.stack[-1])
            self.emit('BLOCK_BEGIN', it.line, slot=slot, value=it.value)
            self.stack[-1] = it.value

    def subtree(self, row):
        callee = self.functions.get(row.callee)
        if callee is None:
            self.fail(row.line, 'no description of the declaration function %s'
                      % row.callee)
        if row.path and row.path not in self.decls:
            self.fail(row.line, 'the anchor %s of %s is not declared before it'
                      % (path_text(row.path), row.callee))
        summary = build_function(callee, self.functions, (self.fn.file, row.line))
        self.navigate(row.path, row.line, path_text(row.path) + ' ' + row.callee)
        if self.depth + summary.max_depth > MAX_DEPTH:
            self.fail(row.line, '%s nests deeper than %d levels here'
                      % (row.callee, MAX_DEPTH))
        self.max_depth = max(self.max_depth, self.depth + summary.max_depth)
        self.emit('CALL', row.line, callee=row.callee)
        self.replay(summary.events, row.line, (row.file, row.line))
        if summary.exit_access is not ANCHOR:
            self.stack[-1] = summary.exit_access
        if summary.exit_name is not KEEP:
            self.cur_name = summary.exit_name


def access_text(a):
    return "the anchor's access" if a is ANCHOR else str(a)


class Summary:
    pass


def build_function(fn, functions, called_from=None):
    if fn.done:
        return fn.summary
    if fn.busy:
        file, line = called_from or (fn.file, fn.line)
        raise Fail(file, line, '%s calls itself through its subtrees' % fn.name)
    fn.busy = True
    b = Builder(fn, functions)
    b.build()
    fn.busy = False
    s = Summary()
    s.events = b.events
    s.steps = b.steps
    s.max_depth = b.max_depth
    s.max_blocks = b.max_blocks
    s.exit_access = b.stack[0]
    s.exit_name = b.cur_name
    fn.summary = s
    fn.done = True
    return s


# ---- Output ---------------------------------------------------------------------------

def c_string(s):
    if s is None:
        return 'NULL'
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch in '"\\':
            out.append('\\' + ch)
        elif 32 <= o < 127:
            out.append(ch)
        else:
            out.extend('\\%03o' % b for b in ch.encode('utf-8'))
    out.append('"')
    return ''.join(out)


def table_symbol(name):
    return 'VmdbSchemaTable_' + name


def write_outputs(order, out_dir, base, registry, source_of):
    header = [
        '/* Generated by lib/vmdbschema/gen/vmdbschema_gen.py from the schema description',
        ' * files; do not edit. */',
        '#ifndef %s_H' % base.upper(),
        '#define %s_H' % base.upper(),
        '',
        '#include "vmdbSchemaFrame.h"',
        '',
        '#ifdef __cplusplus',
        'extern "C" {',
        '#endif',
        '',
    ]
    for fn in order:
        header.append('extern const VmdbSchemaTable %s;' % table_symbol(fn.name))
    header += [
        '',
        '/* Every table above, in description-file order, ended by NULL. */',
        'extern const VmdbSchemaTable *const %s[];' % registry,
        '',
        '#ifdef __cplusplus',
        '}',
        '#endif',
        '',
        '#endif',
        '',
    ]
    body = [
        '/* Generated by lib/vmdbschema/gen/vmdbschema_gen.py from the schema description',
        ' * files; do not edit. */',
        '#include "%s.h"' % base,
        '',
    ]
    choice_lists = {}
    for fn in order:
        for st in fn.summary.steps:
            if st['op'] == 'ENUM':
                key = tuple(st['choices'])
                if key not in choice_lists:
                    choice_lists[key] = 'kChoices%d' % len(choice_lists)
    for key, sym in choice_lists.items():
        body.append('static const char *const %s[] = {' % sym)
        for c in key:
            body.append('   %s,' % c_string(c))
        body.append('   NULL,')
        body.append('};')
    body.append('')
    for fn in order:
        steps = fn.summary.steps
        body.append('/* %s (%s), from %s */' % (fn.name, fn.source, source_of(fn)))
        body.append('static const VmdbSchemaStep kSteps_%s[] = {' % fn.name)
        for st in steps:
            op = st['op']
            value = st.get('value', 0)
            name = c_string(st.get('name'))
            text = c_string(st.get('text'))
            choices = choice_lists[tuple(st['choices'])] if op == 'ENUM' else 'NULL'
            callee = '&' + table_symbol(st['callee']) if op == 'CALL' else 'NULL'
            if op == 'NODE':
                value = TYPE_MACROS[value]
            body.append('   {VMDB_SCHEMA_STEP_%s, %d, %s, %d, %s, %s, %s, %s},'
                        % (op, st.get('slot', 0), value, st['line'], name, text,
                           choices, callee))
        if not steps:
            body.append('   {VMDB_SCHEMA_STEP_NONE, 0, 0, 0, NULL, NULL, NULL, NULL},')
        body.append('};')
        body.append('extern "C" const VmdbSchemaTable %s = {' % table_symbol(fn.name))
        body.append('   %s, %s, kSteps_%s, %d, %d,' % (c_string(fn.name),
                                                     c_string(source_of(fn)), fn.name,
                                                     len(steps), fn.summary.max_blocks))
        body.append('};')
        body.append('')
    body.append('extern "C" const VmdbSchemaTable *const %s[] = {' % registry)
    for fn in order:
        body.append('   &%s,' % table_symbol(fn.name))
    body.append('   NULL,')
    body.append('};')
    body.append('')
    os.makedirs(out_dir, exist_ok=True)
    for name, lines in ((base + '.h', header), (base + '.cc', body)):
        text = '\n'.join(lines)
        path = os.path.join(out_dir, name)
        # Rewrite only on change, so that an unchanged table compiles nothing again.
        try:
            with open(path, encoding='utf-8') as f:
                if f.read() == text:
                    continue
        except OSError:
            pass
        tmp = path + '.tmp'
        with open(tmp, 'w', encoding='utf-8') as f:
            f.write(text)
        os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description='Checks schema description files and '
                                 'writes their step tables.')
    ap.add_argument('--out', required=True, help='directory of the generated files')
    ap.add_argument('--name', default='vmdbSchemaTables', help='base name of the files')
    ap.add_argument('--registry', default='VmdbSchemaTables',
                    help='name of the array of all tables')
    ap.add_argument('--source-root', default=None,
                    help='file names in log lines are relative to this directory')
    ap.add_argument('--check-only', action='store_true', help='check, write nothing')
    ap.add_argument('files', nargs='+')
    args = ap.parse_args(argv)

    def label(path):
        if args.source_root:
            rel = os.path.relpath(os.path.abspath(path), os.path.abspath(args.source_root))
            if not rel.startswith('..'):
                return rel
        return path

    functions, order = {}, []
    # In name order, so that the output does not depend on how a shell sorts a glob.
    files = sorted(args.files, key=label)
    try:
        for path in files:
            parse_file(path, label(path), functions, order)
        for fn in order:
            build_function(fn, functions)
    except Fail as e:
        print(str(e), file=sys.stderr)
        return 1
    if not args.check_only:
        write_outputs(order, args.out, args.name, args.registry, lambda fn: fn.file)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
