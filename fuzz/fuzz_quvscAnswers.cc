// A management server's answers are hostile: whatever body a server sends back, every
// method of the client must end with a result code and free what it read, without
// reading or allocating beyond what the answer holds. The input is the HTTP body that a
// loopback server of the target's own sends for every call; the session start, a list, a
// record, the policy texts and the nine custom field names are asked for each input.
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "fuzzQuiet.h"
#include "log.h"
#include "quvsclib.h"
#include "util.h"

namespace {

std::mutex gLock;
std::string gBody;
int gPort;

bool
WriteAll(int fd, const char *p, size_t n)
{
   while (n > 0) {
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) {
         return false;
      }
      p += w;
      n -= (size_t)w;
   }
   return true;
}

// Reads one request (headers and the body its Content-Length gives), answers the body
// of the current input, closes.
void
Answer(int fd)
{
   std::string req;
   char buf[4096];
   size_t want = std::string::npos;
   while (req.size() < (1u << 20)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
         break;
      }
      req.append(buf, (size_t)n);
      size_t end = req.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
         size_t cl = req.find("Content-Length:");
         want = end + 4 + (cl != std::string::npos && cl < end ? strtoul(req.c_str() + cl + 15,
                                                                         nullptr, 10)
                                                                : 0);
      }
      if (want != std::string::npos && req.size() >= want) {
         break;
      }
   }
   std::string body;
   {
      std::lock_guard<std::mutex> g(gLock);
      body = gBody;
   }
   std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
   if (WriteAll(fd, head.data(), head.size())) {
      WriteAll(fd, body.data(), body.size());
   }
   close(fd);
}

bool
StartServer()
{
   int lfd = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof a;
   if (lfd < 0 || bind(lfd, (struct sockaddr *)&a, sizeof a) != 0 || listen(lfd, 16) != 0 ||
       getsockname(lfd, (struct sockaddr *)&a, &len) != 0) {
      return false;
   }
   gPort = ntohs(a.sin_port);
   std::thread([lfd] {
      for (;;) {
         int fd = accept(lfd, nullptr, nullptr);
         if (fd >= 0) {
            Answer(fd);
         }
      }
   }).detach();
   return true;
}

QuvSCSession *
Session(bool withId)
{
   // The text form: version, session id, URL, then empty or zero fields.
   std::string url = "http://127.0.0.1:" + std::to_string(gPort) + "/RPC2";
   char *tokens[16] = {};
   std::string fields[16] = {"Version 6", withId ? "fuzz" : "", url, "", "", "0", "", "",
                             "", "0", "0", "", "0", "0", "0", "10"};
   for (int i = 0; i < 16; i++) {
      tokens[i] = fields[i].data();
   }
   char *text = Util_CombineStrings(tokens, 16);
   QuvSCSession *s = QuvSC_SessionImport(text);
   free(text);
   return s;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = (FuzzQuietLog(), QuvSC_Init(nullptr) && StartServer());
   if (!ready) {
      abort();
   }
   {
      std::lock_guard<std::mutex> g(gLock);
      gBody.assign(reinterpret_cast<const char *>(data), size);
   }
   QuvSCSession *opening = Session(false);
   int version = QUVSC_PROTOCOL_VERSION;
   QuvSC_SessionOpen(opening, &version);
   QuvSC_SessionFree(opening);

   static QuvSCSession *open = Session(true);
   QuvSCUserData *entries = nullptr;
   int count = 0;
   if (QuvSC_UserDataQuery(open, "pkg", &entries, &count) == 0) {
      QuvSC_FreeUserData(entries, count > 0 ? count : 0);
   } else if (entries != nullptr || count != 0) {
      abort();   // a failed call leaves no outputs
   }
   QuvSCInstanceInfo info;
   if (QuvSC_InstanceInfo(open, "inst", &info) == 0) {
      QuvSC_DestroyInstanceInfo(&info);
   }
   char *policy = nullptr, *second = nullptr;
   QuvSCPolicySet *set = nullptr;
   if (QuvSC_PolicyRetrieve(open, "pkg", nullptr, &policy, &second, &set) == 0) {
      free(policy);
      free(second);
      QuvSC_FreePolicySet(set);
   }
   char **names = nullptr;
   if (QuvSC_InstanceGetAllCustomFieldNames(open, &names) == 0) {
      QuvSC_FreeCustomFieldNames(names);
   }
   return 0;
}
