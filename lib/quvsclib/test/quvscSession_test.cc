// Sessions without a server: the checks of session creation, the URL, the two text forms
// (decoded independently by python: the "#00" and "#23" escapes), clones, the result
// texts and credentials.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "log.h"
#include "oracle.h"
#include "quvsclib.h"
#include "quvsclibInt.h"

namespace {

std::string logged;

void
Capture(const char *fmt, va_list ap)
{
   char buf[1024];
   vsnprintf(buf, sizeof buf, fmt, ap);
   logged += buf;
}

class QuvSCSessionTest : public testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(QuvSC_Init(nullptr)); }
};

TEST_F(QuvSCSessionTest, CreateChecksArgumentsFirst)
{
   const uint8 fp[20] = {1};
   QuvSCSession *s = (QuvSCSession *)0x1;
   struct Case {
      const char *what;
      const char *ca;
      const uint8 *fp;
      const char *key;
      const char *keyPwd;
      const char *host;
      int port;
   } cases[] = {
      {"port 0", nullptr, nullptr, nullptr, nullptr, "127.0.0.1", 0},
      {"negative port", nullptr, nullptr, nullptr, nullptr, "127.0.0.1", -443},
      {"no host", nullptr, nullptr, nullptr, nullptr, nullptr, 443},
      {"CA file without fingerprint", "/tmp/ca.crt", nullptr, nullptr, nullptr, "h", 443},
      {"key password without key", nullptr, nullptr, nullptr, "pwd", "h", 443},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // The caller frees the out session on every result: a failure must leave it NULL.
      s = (QuvSCSession *)0x1;
      EXPECT_EQ(QUVSC_ERR_INVALID_PARAM,
                SessionCreate(c.ca, c.fp, 20, nullptr, c.key, c.keyPwd, c.host, c.port, TRUE, &s));
      EXPECT_EQ(nullptr, s);
   }
   EXPECT_EQ(QUVSC_ERR_INVALID_PARAM,
             SessionCreate(nullptr, nullptr, 0, nullptr, nullptr, nullptr, "h", 1, TRUE, nullptr));
   EXPECT_EQ(QUVSC_ERR_INVALID_PARAM,
             SessionCreateInt(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, &s));
   // A fingerprint of no bytes pins nothing: a stored text with one would not import again.
   EXPECT_EQ(QUVSC_ERR_INVALID_PARAM,
             SessionCreateInt("/tmp/ca.crt", fp, 0, nullptr, nullptr, nullptr, "http://h:1/RPC2", &s));

   for (bool secure : {true, false}) {
      s = nullptr;
      ASSERT_EQ(0, SessionCreate("/tmp/ca.crt", fp, 20, nullptr, "k", "pwd", "mgmt.example",
                                 8443, secure, &s));
      EXPECT_STREQ(secure ? "https://mgmt.example:8443/RPC2" : "http://mgmt.example:8443/RPC2",
                   QuvSC_GetURL(s));
      EXPECT_TRUE(QuvSC_IsClientReady(s));
      QuvSC_SessionFree(s);
   }
   QuvSC_SessionFree(nullptr);
}

// A session with every field set, as an open one looks.
QuvSCSession *
FullSession(const char *baseDN)
{
   uint8 fp[20];
   for (int i = 0; i < 20; i++) {
      fp[i] = (uint8)(i * 13);
   }
   QuvSCSession *s = nullptr;
   EXPECT_EQ(0, SessionCreateInt("/ca/quv.crt", fp, 20, "/c/cert.pem", "/c/key.pem", "keypw",
                                 "https://mgmt:443/RPC2", &s));
   s->sessionId = strdup("sid-42");
   s->ldapInfo.enabled = 1;
   s->ldapInfo.secure = 0;
   s->ldapInfo.pwdChangeCapable = 1;
   s->ldapInfo.baseDN = baseDN ? strdup(baseDN) : nullptr;
   s->serverProtocol = 11;
   return s;
}

TEST_F(QuvSCSessionTest, ExportDecodesIntoSixteenTokens)
{
   QuvSCSession *s = FullSession("ou=a#b,dc=x");
   char *text = QuvSC_SessionExport(s);
   ASSERT_NE(nullptr, text);
   std::string out;
   ASSERT_TRUE(oracle::Python(
      "import sys,re\n"
      "t = sys.stdin.read()\n"
      "raw = re.sub(r'#([0-9A-F]{2})', lambda m: chr(int(m.group(1), 16)), t)\n"
      "toks = raw.split('\\0')\n"
      "assert toks[-1] == '', toks\n"
      "toks = toks[:-1]\n"
      "print(len(toks))\n"
      "for x in toks: print(x)\n",
      &out, text));
   std::string fpB64;
   ASSERT_TRUE(oracle::Python(
      "import base64; print(base64.b64encode(bytes(range(0, 260, 13))).decode())", &fpB64));
   EXPECT_EQ("16\nVersion 6\nsid-42\nhttps://mgmt:443/RPC2\n/ca/quv.crt\n" + fpB64 +
                "20\n/c/cert.pem\n/c/key.pem\nkeypw\n1\n0\nou=a#b,dc=x\n1\n0\n0\n11\n",
             out);
   EXPECT_NE(nullptr, strstr(text, "ou=a#23b"));

   QuvSCSession *back = QuvSC_SessionImport(text);
   ASSERT_NE(nullptr, back);
   EXPECT_STREQ("sid-42", back->sessionId);
   EXPECT_STREQ("https://mgmt:443/RPC2", back->url);
   EXPECT_STREQ("/ca/quv.crt", back->caFile);
   ASSERT_EQ(20, back->fingerprintLen);
   EXPECT_EQ(0, memcmp(s->caFingerprint, back->caFingerprint, 20));
   EXPECT_STREQ("/c/cert.pem", back->sslCert);
   EXPECT_STREQ("/c/key.pem", back->sslKey);
   EXPECT_STREQ("keypw", back->sslKeyPwd);
   EXPECT_STREQ("ou=a#b,dc=x", back->ldapInfo.baseDN);
   EXPECT_EQ(1, back->ldapInfo.enabled);
   EXPECT_EQ(0, back->ldapInfo.secure);
   EXPECT_EQ(1, back->ldapInfo.pwdChangeCapable);
   EXPECT_EQ(11, back->serverProtocol);
   EXPECT_FALSE(back->clientReady);
   EXPECT_EQ(nullptr, back->client);

   QuvSCSession *clone = QuvSC_SessionClone(back);
   char *again = QuvSC_SessionExport(clone);
   EXPECT_STREQ(text, again);
   free(again);
   free(text);
   QuvSC_SessionFree(clone);
   QuvSC_SessionFree(back);
   QuvSC_SessionFree(s);
   EXPECT_EQ(nullptr, QuvSC_SessionExport(nullptr));
   EXPECT_EQ(nullptr, QuvSC_SessionClone(nullptr));
}

TEST_F(QuvSCSessionTest, AbsentFieldsRoundTripAsAbsent)
{
   QuvSCSession *s = nullptr;
   ASSERT_EQ(0, SessionCreateInt(nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                 "http://h:80/RPC2", &s));
   char *text = QuvSC_SessionExport(s);
   QuvSCSession *back = QuvSC_SessionImport(text);
   ASSERT_NE(nullptr, back);
   EXPECT_EQ(nullptr, back->sessionId);
   EXPECT_EQ(nullptr, back->caFile);
   EXPECT_EQ(nullptr, back->caFingerprint);
   EXPECT_EQ(0, back->fingerprintLen);
   EXPECT_EQ(nullptr, back->sslKeyPwd);
   EXPECT_EQ(nullptr, back->ldapInfo.baseDN);
   free(text);
   QuvSC_SessionFree(back);
   QuvSC_SessionFree(s);
}

// Texts made by python (NUL-joined tokens, then "#" and NUL escaped).
std::string
Encode(const std::vector<std::string> &tokens)
{
   std::string raw;
   for (const auto &t : tokens) {
      raw += t;
      raw += '\0';
   }
   std::string out;
   EXPECT_TRUE(oracle::Python("import sys\n"
                  "t = sys.stdin.buffer.read().decode('latin-1')\n"
                  "print(''.join('#%02X' % ord(c) if c in '#\\0' else c for c in t), end='')\n",
                  &out, raw));
   return out;
}

TEST_F(QuvSCSessionTest, ImportVersion5AndRefusals)
{
   std::vector<std::string> v5 = {"Version 5", "sid", "http://h:1/RPC2", "", "", "0", "", "", "",
                                  "1", "1", "dc=x", "0", "0", "0"};
   QuvSCSession *s = QuvSC_SessionImport(Encode(v5).c_str());
   ASSERT_NE(nullptr, s);
   EXPECT_EQ(QUVSC_PROTOCOL_VERSION, s->serverProtocol);
   EXPECT_STREQ("sid", s->sessionId);
   EXPECT_EQ(1, s->ldapInfo.secure);
   QuvSC_SessionFree(s);

   std::vector<std::string> v5long = v5;
   v5long.push_back("10");
   Log_RegisterCallbacks(Capture, Capture);
   logged.clear();
   EXPECT_EQ(nullptr, QuvSC_SessionImport(Encode(v5long).c_str()));
   Log_RegisterCallbacks(nullptr, nullptr);
   EXPECT_EQ("Invalid import string has 16 tokens, expected 15 tokens\n", logged);
   std::vector<std::string> v6short(v5);
   v6short[0] = "Version 6";
   std::vector<std::string> badFp = v5long;
   badFp[0] = "Version 6";
   badFp[4] = "***";
   std::vector<std::string> caNoFp = v5long;
   caNoFp[0] = "Version 6";
   caNoFp[3] = "/ca.crt";
   std::vector<std::string> noUrl = v5long;
   noUrl[0] = "Version 6";
   noUrl[2] = "";
   const std::string cases[] = {
      Encode(v5long), Encode(v6short), Encode(badFp), Encode(caNoFp), Encode(noUrl),
      Encode({"Version 7", "x"}), "no separators at all", "",
   };
   for (const std::string &text : cases) {
      SCOPED_TRACE(text);
      EXPECT_EQ(nullptr, QuvSC_SessionImport(text.c_str()));
   }
   EXPECT_EQ(nullptr, QuvSC_SessionImport(nullptr));
}

TEST_F(QuvSCSessionTest, ErrorTexts)
{
   EXPECT_STREQ("Authentication failed.", QuvSC_Err2String(10));
   EXPECT_STREQ("@&!*@*@(msg.quvsc.error.6)Invalid session.", QuvSC_Err2MsgString(6));
   EXPECT_STREQ("Quv virtual machine has instances.", QuvSC_Err2String(46));
   for (int code : {-1, 26, 27, 29, 31, 33, 34, 44, 47, 1000}) {
      SCOPED_TRACE(code);
      EXPECT_EQ(nullptr, QuvSC_Err2MsgString(code));
      EXPECT_EQ(nullptr, QuvSC_Err2String(code));
   }
   // Every literal carries its own code as its message id.
   for (int code = 0; code <= QUVSC_ERR_LAST; code++) {
      if (errorStrTable[code] != nullptr) {
         std::string id = "@&!*@*@(msg.quvsc.error." + std::to_string(code) + ")";
         EXPECT_EQ(0u, std::string(errorStrTable[code]).find(id)) << code;
      }
   }
}

TEST_F(QuvSCSessionTest, Credentials)
{
   EXPECT_EQ(nullptr, QuvSC_NewPasswordCreds(nullptr));
   EXPECT_EQ(nullptr, QuvSC_NewTokenCreds(nullptr));
   EXPECT_EQ(nullptr, QuvSC_NewDirectoryCreds("u", nullptr, "d"));
   EXPECT_EQ(nullptr, QuvSC_NewDirectoryCreds(nullptr, "p", "d"));
   QuvSCCreds *c = QuvSC_NewDirectoryCreds("u", "p", nullptr);
   ASSERT_NE(nullptr, c);
   EXPECT_EQ(QUVSC_CREDS_LDAP, c->type);
   EXPECT_EQ(0, QuvSCValidateCreds(c));
   QuvSC_FreeCreds(c);
   EXPECT_EQ(0, QuvSCValidateCreds(nullptr));
   QuvSCCreds empty = {};
   empty.type = QUVSC_CREDS_TOKEN;
   EXPECT_EQ(5, QuvSCValidateCreds(&empty));
}

} // namespace
