/*
 * The layer between two real processes: this test as the remote console's side and
 * ipc_testPeer as the VM process, over a socket pair, including the negotiation with a
 * peer that only knows an older numbering.
 */
#include <signal.h>
#include <sys/wait.h>

#include "ipcTestUtil.h"
#include "ssl.h"

using namespace ipctest;

namespace {

// Starts ipc_testPeer as a child process and talks to it over a socket pair, plain or with TLS.
// Spawn forks and connects, the test negotiates and sends requests, and the handlers set in SetUp
// record the peer's answers in this one global, which is reset before each test. After a
// disconnect, Finish collects what the peer printed through a pipe and checks its exit status.
// TearDown kills a peer that Finish has not reaped, so a failed assertion leaves no process
// behind.
struct Seen {
   std::vector<int> updates;
   std::vector<int32> pixels;
   int cursorX = -1, cursorY = -1;
} gSeen;

class IpcPeerProcess : public IpcFixture, public ::testing::WithParamInterface<const char *> {
protected:
   void SetUp() override
   {
      IpcFixture::SetUp();
      gSeen = Seen();
      KyrnFer_RegisterHandler(210, 8, [](uintptr_t *) { gSeen.updates.push_back(210); });
      KyrnFer_RegisterHandler(211, 8, [](uintptr_t *) { gSeen.updates.push_back(211); });
      KyrnFer_RegisterHandler(201, 8, [](uintptr_t *w) {
         gSeen.updates.push_back(201);
         // w[4] is an address and w[5] counts 32-bit values, not bytes: the 4x2 pattern gives 8
         // values, so 32 bytes are copied.
         const uint8_t *p = reinterpret_cast<const uint8_t *>(w[4]);
         gSeen.pixels.resize(w[5]);
         memcpy(gSeen.pixels.data(), p, 4 * w[5]);
      });
      KyrnFer_RegisterHandler(208, 8, [](uintptr_t *w) {
         gSeen.cursorX = (int32)w[0];
         gSeen.cursorY = (int32)w[1];
      });
   }

   IPCThread *Spawn(const char *version, const char *cert = nullptr, const char *key = nullptr,
                    SSLVerifyParam *verify = nullptr, bool expectTransport = true)
   {
      int sv[2], out[2];
      // Close-on-exec keeps the test's own ends out of the peer. If the peer held a copy of sv[0],
      // closing the connection here would not show it the end of the stream.
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
      pid = fork();
      if (pid == 0) {
         dup2(sv[1], 3);
         dup2(out[1], 1);
         if (cert != nullptr) {
            execl(IPC_TEST_PEER, IPC_TEST_PEER, "--fd", "3", "--version", version, "--tls", cert,
                  key, (char *)nullptr);
         }
         execl(IPC_TEST_PEER, IPC_TEST_PEER, "--fd", "3", "--version", version, (char *)nullptr);
         // Reached only when execl failed. _exit skips the test framework's cleanup in the child,
         // and status 127 makes the check in Finish fail.
         _exit(127);
      }
      // The parent drops its copies of the peer's ends, or the read in Finish would not see the
      // end of the pipe after the peer exits.
      close(sv[1]);
      close(out[1]);
      peerOut = out[0];
      IPCTransport *tr = IPC_CreateSocketTransport(
         cert != nullptr ? IPC_TRANSPORT_SSL_CLIENT : IPC_TRANSPORT_SOCKET, sv[0], FALSE, verify);
      EXPECT_EQ(tr != nullptr, expectTransport);
      // The TLS handshake and the certificate check happen while the transport is created, so a
      // rejected certificate shows up here as null.
      if (tr == nullptr) {
         return nullptr;
      }
      IPCThreadDesc d = { "ServerMKS", 136, 0x80000, TRUE };
      IPCThread *t = IPC_DeclareThread(&d, tr);
      EXPECT_EQ(IPC_StartReading(t), 0);
      return t;
   }

   /* Everything the peer printed, once it has exited. */
   std::string Finish()
   {
      std::string text;
      char buf[4096];
      ssize_t n;
      // Reads to the end before waiting, so a peer with much output cannot block on a full pipe.
      // The connection must be closed first, since the peer's loop runs until then.
      while ((n = read(peerOut, buf, sizeof buf)) > 0) {
         text.append(buf, (size_t)n);
      }
      close(peerOut);
      peerOut = -1;
      int status = -1;
      waitpid(pid, &status, 0);
      // Marks the child as reaped, so that TearDown does not signal a process id that may be in
      // use again.
      pid = -1;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
      return text;
   }

   void TearDown() override
   {
      if (pid > 0) {
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
      }
      if (peerOut >= 0) {
         close(peerOut);
      }
      IpcFixture::TearDown();
   }

   pid_t pid = -1;
   int peerOut = -1;
};

int
Count(const std::string &text, const std::string &needle)
{
   int n = 0;
   // Searching on from at + 1 rather than from the end of the match counts overlapping matches
   // too.
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      n++;
   }
   return n;
}

TEST_P(IpcPeerProcess, NegotiatesAndExchangesUpdates)
{
   const char *version = GetParam();
   IPCThread *t = Spawn(version);
   ASSERT_TRUE(IPC_CheckInitial(t));
   int major = 0, minor = 0;
   ASSERT_TRUE(IPC_VersionNegotiateThread(t, "remoteMKS-temp", &major, &minor));
   EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor), version);
   EXPECT_EQ(t->version->major, major);
   EXPECT_EQ(t->version->minor, minor);

   uintptr_t upd[2] = { 0, 0 };
   KyrnFer(191, t, upd);
   ASSERT_TRUE(RunUntil([] { return gSeen.updates.size() == 3; }));
   EXPECT_EQ(gSeen.updates, std::vector<int>({ 210, 201, 211 }));
   EXPECT_EQ(gSeen.pixels, std::vector<int32>({ 1, 2, 3, 4, 5, 6, 7, 8 }));

   // The peer sends 33 and 44 back as the cursor position and prints them with the third word, 1.
   uintptr_t mouse[7] = { 33, 44, 1, 0, 0, 0, 0 };
   KyrnFer(193, t, mouse);
   // cursorX starts at -1, so a value of 0 or more means that the answer is in.
   ASSERT_TRUE(RunUntil([] { return gSeen.cursorX >= 0; }));
   EXPECT_EQ(gSeen.cursorX, 33);
   EXPECT_EQ(gSeen.cursorY, 44);

   KyrnFer(3, t, nullptr);   /* "IPC_Farewell" */
   // With the farewell sent first, the peer logs "ended" without " unexpectedly"; the newline in
   // the search text below tells the two apart.
   IPC_DisconnectThread(t);
   std::string text = Finish();
   EXPECT_NE(text.find("peer: mouse 33 44 1"), std::string::npos) << text;
   EXPECT_NE(text.find("connection with MKS ended\n"), std::string::npos) << text;
   int tries = Count(text, "that tried");
   // The peer accepts a single version. A 13.1 peer agrees to the first query, an 8.10 peer only
   // to the fourth.
   EXPECT_EQ(tries, std::string(version) == "8.10" ? 4 : 1) << text;
}

INSTANTIATE_TEST_SUITE_P(IpcVersions, IpcPeerProcess, ::testing::Values("13.1", "8.10"));

std::string
Shell(const std::string &cmd)
{
   // The exit status is dropped, so callers judge by the text. A failed popen gives an empty
   // string.
   std::string out;
   FILE *p = popen(cmd.c_str(), "r");
   char buf[512];
   while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
   if (p != nullptr) pclose(p);
   return out;
}

/* The same exchange over TLS: the client verifies the peer's certificate by thumbprint. */
class IpcTls : public IpcPeerProcess {
protected:
   void SetUp() override
   {
      IpcPeerProcess::SetUp();
      // mkdtemp writes the chosen name into its argument, so this must be a writable array.
      char tmpl[] = "/tmp/ipcTlsXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
      cert = dir + "/c.pem";
      key = dir + "/k.pem";
      Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=kyrn -days 2 -keyout " + key +
            " -out " + cert + " 2>/dev/null");
      std::string fp = Shell("openssl x509 -noout -fingerprint -sha1 -in " + cert);
      size_t eq = fp.find('=');
      ASSERT_NE(eq, std::string::npos) << "the openssl command made no certificate";
      // A SHA-1 digest has 20 bytes: 40 hex digits and 19 colons make 59 characters. Taking
      // exactly that many also drops the newline.
      thumb = fp.substr(eq + 1, 59);
      // A write to a connection the peer has closed then returns an error instead of killing the
      // test.
      signal(SIGPIPE, SIG_IGN);
      SSL_Init(nullptr, "/usr/lib/zorvik", "libdir");
   }
   void TearDown() override
   {
      IpcPeerProcess::TearDown();
      Shell("rm -rf " + dir);
   }
   std::string dir, cert, key, thumb;
};

TEST_F(IpcTls, VerifiedPeerSpeaksTheProtocol)
{
   SSLVerifyParam p;
   memset(&p, 0, sizeof p);
   snprintf(p.thumbprint, sizeof p.thumbprint, "%s", thumb.c_str());
   IPCThread *t = Spawn("13.1", cert.c_str(), key.c_str(), &p);
   ASSERT_NE(t, nullptr) << p.resultText;
   ASSERT_TRUE(IPC_CheckInitial(t));
   int major, minor;
   ASSERT_TRUE(IPC_VersionNegotiateThread(t, "remoteMKS-temp", &major, &minor));
   uintptr_t upd[2] = { 0, 0 };
   KyrnFer(191, t, upd);
   ASSERT_TRUE(RunUntil([] { return gSeen.updates.size() == 3; }));
   EXPECT_EQ(gSeen.pixels, std::vector<int32>({ 1, 2, 3, 4, 5, 6, 7, 8 }));
   KyrnFer(3, t, nullptr);
   IPC_DisconnectThread(t);
   Finish();
}

TEST_F(IpcTls, WrongThumbprintFailsTheConnection)
{
   SSLVerifyParam p;
   memset(&p, 0, sizeof p);
   std::string wrong = thumb;
   // One changed digit is enough, and it differs in either case: a leading 'A' becomes 'B',
   // anything else becomes 'A'.
   wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
   snprintf(p.thumbprint, sizeof p.thumbprint, "%s", wrong.c_str());
   EXPECT_EQ(Spawn("13.1", cert.c_str(), key.c_str(), &p, false), nullptr);
   // pid stays set here, so TearDown still reaps the process.
   if (pid > 0) {
      kill(pid, SIGKILL);
   }
}


} // namespace
