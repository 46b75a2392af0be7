/*
 * Loopback peers shared by the SSL tests: a free port, a connection with retries while a
 * peer starts, and an `openssl s_server` for one connection, stopped when it goes out of
 * scope.
 */
#ifndef SSL_TEST_UTIL_H
#define SSL_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace ssltest {

/* A loopback port nobody uses; with listener, the socket is kept listening on it. */
inline int
FreePort(int *listener = nullptr)
{
   int s = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof a;
   bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
   getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
   if (listener != nullptr) {
      listen(s, 4);
      *listener = s;
   } else {
      close(s);
   }
   return ntohs(a.sin_port);
}

/* A connected socket to the loopback port, or -1 once the attempts (25 ms apart) run out. */
inline int
ConnectTo(int port, int attempts = 200)
{
   for (int i = 0; i < attempts; i++) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
         return s;
      }
      close(s);
      usleep(25000);
   }
   return -1;
}

/* `openssl s_server <mode> ... <extra>` for one connection on a free loopback port. */
class OpensslServer {
public:
   OpensslServer(const std::string &mode, const std::string &cert, const std::string &key,
                 const std::string &extra)
   {
      port = FreePort();
      pid = fork();
      if (pid == 0) {
         std::string cmd = "exec timeout 30 openssl s_server " + mode +
                           " -naccept 1 -accept 127.0.0.1:" + std::to_string(port) +
                           " -cert " + cert + " -key " + key + " " + extra +
                           " >/dev/null 2>&1 </dev/null";
         execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
         _exit(127);
      }
   }
   ~OpensslServer()
   {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
   }
   OpensslServer(const OpensslServer &) = delete;
   OpensslServer &operator=(const OpensslServer &) = delete;

   int Connect() { return ConnectTo(port); }

   int port;
   pid_t pid;
};

} // namespace ssltest

#endif /* SSL_TEST_UTIL_H */
