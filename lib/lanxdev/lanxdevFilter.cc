/*
 * The host traffic filter requests of /dev/lanx0 where no driver is behind the node.
 *
 * The stand-in keeps rule sets 1 and 2 as the requests build them. The set enabled last
 * is in force: it is applied as an nftables table "lanx_hostfilter" (family ip) in the
 * caller's network namespace, replaced in one transaction of `nft -f -`, so there is no
 * moment without a filter. Rules are applied in order (first match wins), the set's
 * default action last; "in" rules go to the input hook, "out" rules to the output hook,
 * "both" to both, on every interface, loopback included. Disabling or deleting the set
 * in force removes the table; a set that does not exist answers ESRCH (and a table left
 * by an earlier process is removed then, so a new handle starts clean). Packet logging
 * adds an nft log statement to the drop rules.
 */
#include "lanxdev.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Rule {
   uint32_t action, direction, proto;
   std::vector<std::pair<uint32_t, uint32_t>> addrs;   /* network byte order */
   std::vector<uint32_t> ports;                         /* 4 per entry */
};

struct RuleSet {
   bool exists = false;
   uint32_t defaultAction = 0;
   std::vector<Rule> rules;
};

RuleSet gSets[3];
uint32_t gInForce;
uint32_t gLogLevel;

/* Runs nft with the script on standard input; 0 on success. */
int RunNft(const std::string &script)
{
   int in[2];
   if (pipe2(in, O_CLOEXEC) < 0) {
      return -1;
   }
   pid_t pid = fork();
   if (pid < 0) {
      close(in[0]);
      close(in[1]);
      return -1;
   }
   if (pid == 0) {
      dup2(in[0], 0);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
         dup2(devnull, 1);
      }
      char *const argv[] = {(char *)"nft", (char *)"-f", (char *)"-", NULL};
      execvp("nft", argv);
      _exit(127);
   }
   close(in[0]);
   const char *p = script.data();
   size_t left = script.size();
   void (*old)(int) = signal(SIGPIPE, SIG_IGN);
   while (left > 0) {
      ssize_t n = write(in[1], p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= (size_t)n;
   }
   signal(SIGPIPE, old);
   close(in[1]);
   int st = 0;
   while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
   }
   return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : -1;
}

std::string Ip(uint32_t a)
{
   const uint8_t *b = (const uint8_t *)&a;
   char t[20];
   snprintf(t, sizeof t, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
   return t;
}

int PrefixLen(uint32_t maskNet)
{
   uint32_t m = ntohl(maskNet);
   int n = 0;
   while (n < 32 && (m & (0x80000000u >> n))) n++;
   return n;
}

std::string Range(uint32_t lo, uint32_t hi)
{
   return lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
}

/* The nft rule lines of one rule for one hook (input: remote is the source). */
void RuleLines(const Rule &r, bool input, std::string &out)
{
   std::string match;
   if (r.proto != 65535) {
      match += " ip protocol " + std::to_string(r.proto);
   }
   bool anyAddr = r.addrs.size() == 1 && r.addrs[0].second == 0;
   if (!anyAddr && !r.addrs.empty()) {
      match += input ? " ip saddr {" : " ip daddr {";
      for (size_t i = 0; i < r.addrs.size(); i++) {
         match += (i ? ", " : " ") + Ip(r.addrs[i].first) + "/" +
                  std::to_string(PrefixLen(r.addrs[i].second));
      }
      match += " }";
   }
   const char *proto = r.proto == 6 ? "tcp" : r.proto == 17 ? "udp" : nullptr;
   std::string verdict = r.action == 0x2002 ? " accept" : gLogLevel ? " log prefix \"lanx drop \" drop" : " drop";
   for (size_t i = 0; i + 3 < r.ports.size() || (i == 0 && r.ports.empty()); i += 4) {
      std::string pm;
      if (proto != nullptr && !r.ports.empty()) {
         uint32_t ll = r.ports[i], lh = r.ports[i + 1], rl = r.ports[i + 2], rh = r.ports[i + 3];
         if (ll != 0xFFFFFFFFu) {
            pm += std::string(" ") + proto + (input ? " dport " : " sport ") + Range(ll, lh);
         }
         if (rl != 0xFFFFFFFFu) {
            pm += std::string(" ") + proto + (input ? " sport " : " dport ") + Range(rl, rh);
         }
      }
      out += "    " + match + pm + verdict + "\n";
      if (r.ports.empty()) break;
   }
}

std::string Chain(const RuleSet &s, bool input)
{
   std::string c = std::string("  chain ") + (input ? "in" : "out") + " {\n    type filter hook " +
                   (input ? "input" : "output") + " priority 0; policy accept;\n";
   for (const Rule &r : s.rules) {
      if (r.direction == 0x3003 || r.direction == (input ? 0x3001u : 0x3002u)) {
         RuleLines(r, input, c);
      }
   }
   c += s.defaultAction == 0x2002 ? "    accept\n"
        : gLogLevel               ? "    log prefix \"lanx drop \" drop\n"
                                  : "    drop\n";
   return c + "  }\n";
}

int Apply()
{
   std::string script = "table ip lanx_hostfilter\ndelete table ip lanx_hostfilter\n";
   if (gInForce != 0) {
      const RuleSet &s = gSets[gInForce];
      script += "table ip lanx_hostfilter {\n" + Chain(s, true) + Chain(s, false) + "}\n";
   }
   if (RunNft(script) != 0) {
      errno = EIO;
      return -1;
   }
   return 0;
}

int Fail(int e)
{
   errno = e;
   return -1;
}

/* A set that is not here: a table an earlier process left goes away all the same. */
int Missing()
{
   if (gInForce == 0) {
      RunNft("table ip lanx_hostfilter\ndelete table ip lanx_hostfilter\n");
   }
   return Fail(ESRCH);
}

uint32_t Word(const uint8_t *p, size_t off)
{
   uint32_t v;
   memcpy(&v, p + off, 4);
   return v;
}

} // namespace

extern "C" int
LanxDevFilter_Request(void *arg)
{
   if (arg == NULL) {
      return Fail(EFAULT);
   }
   const uint8_t *req = (const uint8_t *)arg;
   uint32_t op = Word(req, 0), version = Word(req, 4), len = Word(req, 8);
   if (version != 1 || len < 16) {
      return Fail(EINVAL);
   }
   uint32_t id = Word(req, 12);
   if (op == 0x1005) {
      gLogLevel = id;
      return gInForce ? Apply() : 0;
   }
   if (id != 1 && id != 2) {
      return Fail(EINVAL);
   }
   RuleSet &s = gSets[id];
   switch (op) {
   case 0x1000:
      if (len != 20) return Fail(EINVAL);
      if (s.exists) return Fail(EEXIST);
      s = RuleSet();
      s.exists = true;
      s.defaultAction = Word(req, 16);
      return 0;
   case 0x1001:
      if (len != 16) return Fail(EINVAL);
      if (!s.exists) return Missing();
      s = RuleSet();
      if (gInForce == id) {
         gInForce = 0;
         return Apply();
      }
      return 0;
   case 0x1002: {
      if (len < 36) return Fail(EINVAL);
      if (!s.exists) return Fail(ESRCH);
      Rule r;
      r.action = Word(req, 16);
      r.direction = Word(req, 20);
      uint32_t a = Word(req, 24), n = Word(req, 32);
      r.proto = Word(req, 28);
      if (a > 4096 || n > 4096 || len != 36 + 8 * a + 16 * n ||
          r.direction < 0x3001 || r.direction > 0x3003) {
         return Fail(EINVAL);
      }
      for (uint32_t i = 0; i < a; i++) {
         r.addrs.push_back({Word(req, 36 + 8 * i), Word(req, 40 + 8 * i)});
      }
      for (uint32_t i = 0; i < 4 * n; i++) {
         r.ports.push_back(Word(req, 36 + 8 * a + 4 * i));
      }
      s.rules.push_back(r);
      return gInForce == id ? Apply() : 0;
   }
   case 0x1004:
      if (len != 24) return Fail(EINVAL);
      if (!s.exists) return Missing();
      if (Word(req, 20) == 0x4001) {
         uint32_t prev = gInForce;
         gInForce = id;
         if (Apply() != 0) {
            gInForce = prev;
            return -1;
         }
         return 0;
      }
      if (gInForce == id) {
         gInForce = 0;
         return Apply();
      }
      return 0;
   default:
      return Fail(EINVAL);
   }
}
