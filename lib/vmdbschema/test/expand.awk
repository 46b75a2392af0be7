# Expands declaration functions straight from the schema description files, without
# the generator, by the table notation alone: a row's access is its own or its parent
# row's (a top-level row takes the access in force at the anchor), a subtree row expands
# its callee at the row's path with that path's access, a derived row copies what is
# declared under its source at that point with the access of the access row after it,
# and a path declared twice keeps its first declaration.
#
# Prints one line per declared node, in declaration order and in the dump tool's
# format: path, type, default, access, "derived" or empty, separated by tabs.
#
#   awk -v run="F ..." [-v pre="F ..."] -v access=N -f expand.awk FILE.def...
#
# The functions of "pre" are expanded first and not printed (nodes that exist before
# the run, such as the value of a request/value pair).

function trim(s) {
   gsub(/^[ \t]+|[ \t]+$/, "", s)
   return s
}

function unquote(s) {
   gsub(/^"|"$/, "", s)
   return s
}

function parentOf(p,    i) {
   i = match(p, /\/[^\/]*$/)
   return i ? substr(p, 1, i - 1) : ""
}

# Resolves a relative path against a node path; both without leading or trailing "/".
function resolve(base, rel,    parts, n, i, out, k, j, res) {
   k = split(base, out, "/")
   n = split(rel, parts, "/")
   for (i = 1; i <= n; i++) {
      if (parts[i] == "..") {
         k--
      } else if (parts[i] != "" && parts[i] != ".") {
         out[++k] = parts[i]
      }
   }
   res = ""
   for (j = 1; j <= k; j++) {
      res = res (j > 1 ? "/" : "") out[j]
   }
   return res
}

# A cross reference's target as the database stores it: relative to the node, with an
# absolute target (taken from the root) turned into the relative form that keeps the
# last name, and without a final "/".
function relKeepLeaf(abs, node,    pa, pb, na, nb, c, i, out) {
   na = split(abs, pa, "/")
   nb = split(node, pb, "/")
   c = 0
   while (c < na && c < nb && pa[c + 1] == pb[c + 1]) {
      c++
   }
   if (c == na && c == nb) {
      return "../" pa[na]
   }
   out = ""
   for (i = c + 1; i <= nb; i++) {
      out = out "../"
   }
   for (i = c + 1; i <= na; i++) {
      out = out pa[i] (i < na ? "/" : "")
   }
   sub(/\/$/, "", out)
   return out
}

# own: the target as the row writes it; copied: relative to the copy, from the absolute
# target (without the leading "/") of the node it copies.
function xrefType(node, target, copied) {
   if (copied) {
      target = relKeepLeaf(target, node)
   } else if (substr(target, 1, 1) == "/") {
      target = relKeepLeaf(substr(target, 2), node)
   }
   sub(/\/$/, "", target)
   return "XREF to \"" target "\""
}

function absTarget(node, target) {
   return substr(target, 1, 1) == "/" ? resolve("", substr(target, 2)) : resolve(node, target)
}

function targetOf(t) {
   match(t, /"[^"]*"/)
   return substr(t, RSTART + 1, RLENGTH - 2)
}

function declare(p, t, d, a, derived) {
   if (p in typeOf) {
      return
   }
   order[++count] = p
   typeOf[p] = t
   defOf[p] = d
   accOf[p] = a
   derivedOf[p] = derived
}

function expand(f, prefix, inacc,    i, p, full, t, a, src, dst, k, m, names, sub_) {
   if (!(f in nrows)) {
      print "expand.awk: no function " f > "/dev/stderr"
      failed = 1
      return
   }
   for (i = 1; i <= nrows[f]; i++) {
      p = rpath[f, i]
      t = type[f, i]
      full = p == "(anchor)" ? prefix : (prefix == "" ? p : prefix "/" p)
      if (t == "subtree") {
         expand(extra[f, i], full, full == prefix ? inacc : accOf[full])
         continue
      }
      if (t == "derived") {
         dst = full
         src = resolve(dst, unquote(extra[f, i]))
         a = acc[f, i + 1]
         m = 0
         for (k = 1; k <= count; k++) {
            if (order[k] == src || index(order[k], src "/") == 1) {
               names[++m] = order[k]
            }
         }
         for (k = 1; k <= m; k++) {
            sub_ = substr(names[k], length(src) + 1)
            t = typeOf[names[k]]
            if (t ~ /^XREF/) {
               t = xrefType(dst sub_, absOf[names[k]], 1)
            }
            declare(dst sub_, t, defOf[names[k]], a, "derived")
            if (!((dst sub_) in absOf)) {
               absOf[dst sub_] = absOf[names[k]]
            }
         }
         i++
         continue
      }
      if (acc[f, i] != "") {
         a = acc[f, i]
      } else if (index(p, "/") == 0) {
         a = inacc
      } else {
         a = accOf[parentOf(full)]
      }
      if (t ~ /^XREF/) {
         if (!(full in typeOf)) {
            absOf[full] = absTarget(full, targetOf(t))
         }
         t = xrefType(full, targetOf(t), 0)
      }
      declare(full, t, def[f, i], a, "")
   }
}

BEGIN {
   FS = "|"
}

/^function / {
   fn = $0
   sub(/^function +/, "", fn)
   sub(/ .*/, "", fn)
   nrows[fn] = 0
   next
}

/^\| *`/ {
   n = ++nrows[fn]
   p = trim($2)
   gsub(/`/, "", p)
   rpath[fn, n] = p
   type[fn, n] = trim($3)
   def[fn, n] = trim($4)
   acc[fn, n] = trim($5)
   extra[fn, n] = trim($6)
   gsub(/`/, "", extra[fn, n])
}

END {
   np = split(pre, pres, " ")
   for (j = 1; j <= np; j++) {
      expand(pres[j], "", access)
   }
   mark = count
   nr = split(run, runs, " ")
   for (j = 1; j <= nr; j++) {
      expand(runs[j], "", access)
   }
   for (k = mark + 1; k <= count; k++) {
      p = order[k]
      printf "%s\t%s\t%s\t%s\t%s\n", p, typeOf[p], defOf[p], accOf[p], derivedOf[p]
   }
   exit failed
}
