# Oracle for lenient conversions: decodes stdin from an encoding, replacing (or dropping)
# each undecodable code unit on its own, and writes the text as UTF-8.
import codecs
import sys

encoding, unit, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]


def handler(err):
    return ('\ufffd' if mode == 'replace' else '', err.start + unit)


codecs.register_error('perunit', handler)
data = sys.stdin.buffer.read()
sys.stdout.buffer.write(data.decode(encoding, 'perunit').encode('utf-8', 'surrogatepass'))
