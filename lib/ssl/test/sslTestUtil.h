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
#include <stdlib.h>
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

/*
 * `openssl s_server <mode> ... <extra>` for one connection. It picks its own port and tells
 * it on its "ACCEPT" line once it listens: a port chosen here and handed over could be taken
 * in between by another test's server, and the connection would then reach a peer with the
 * wrong certificate. (The mode must not be -quiet, which hides that line.)
 */
class OpensslServer {
public:
   OpensslServer(const std::string &mode, const std::string &cert, const std::string &key,
                 const std::string &extra)
   {
      // Its input stays open until the server is stopped: at the end of its input a
      // server that is not quiet closes the connection.
      int out[2], in[2];
      if (pipe(out) != 0) {
         return;
      }
      if (pipe(in) != 0) {
         close(out[0]);
         close(out[1]);
         return;
      }
      pid = fork();
      if (pid == 0) {
         dup2(out[1], 1);
         dup2(in[0], 0);
         close(out[0]);
         close(out[1]);
         close(in[0]);
         close(in[1]);
         std::string cmd = "exec timeout 60 openssl s_server " + mode +
                           " -naccept 1 -accept 127.0.0.1:0 -cert " + cert + " -key " + key +
                           " " + extra + " 2>/dev/null";
         execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
         _exit(127);
      }
      close(out[1]);
      close(in[0]);
      readFd = out[0];
      writeFd = in[1];
      // Blocks until the line comes or the server ends (its time-out bounds the wait).
      std::string line;
      char c;
      while (read(readFd, &c, 1) == 1) {
         if (c != '\n') {
            line += c;
         } else if (line.compare(0, 7, "ACCEPT ") == 0) {
            size_t colon = line.rfind(':');
            port = colon == std::string::npos ? -1 : atoi(line.c_str() + colon + 1);
            break;
         } else {
            line.clear();
         }
      }
   }
   ~OpensslServer()
   {
      if (pid > 0) {
         kill(pid, SIGTERM);
         waitpid(pid, nullptr, 0);
      }
      if (readFd >= 0) {
         close(readFd);
      }
      if (writeFd >= 0) {
         close(writeFd);
      }
   }
   OpensslServer(const OpensslServer &) = delete;
   OpensslServer &operator=(const OpensslServer &) = delete;

   // The server listens already: one attempt is enough.
   int Connect() { return port > 0 ? ConnectTo(port, 1) : -1; }

   int port = -1;
   pid_t pid = -1;
   int readFd = -1;    // kept open to the end: the server must not lose its output
   int writeFd = -1;   // the server's input, open to the end
};

} // namespace ssltest

#endif /* SSL_TEST_UTIL_H */
