#include "ipcDispatch.h"

#include <stdio.h>

#include <string>

#include <cstring>

#include "cryptoKey.h"
#include "cryptoPass2Key.h"
#include "cryptoSecret.h"
#include "log.h"

namespace lumet {

namespace {

using cui::ipc::Strings;

// The digest's fixed parameters are part of the protocol: every GUI must use the same.
const char kKioskDigestSalt[] = "lumetui-daemon kiosk password";
const int kKioskDigestRounds = 1000;

} // namespace

namespace common {

void
IPCDispatch::LogBrokenCommand(const utf::string &command, size_t count)
{
   Warning("Lumet dispatch: [%s] with %zu argument(s) breaks the protocol; dropped.\n",
           command.c_str(), count);
}

bool
IPCDispatch::ReplyFits(const Strings &reply, const char *request)
{
   if (reply.size() == 1) {
      return true;
   }
   Warning("Lumet dispatch: a reply of %zu strings to [%s] breaks the protocol; going on "
           "as without the daemon.\n",
           reply.size(), request);
   return false;
}

IPCDispatch::IPCDispatch() = default;

IPCDispatch::~IPCDispatch() = default;

void
IPCDispatch::ExecuteCommand(int id, utf::string command, Strings args,
                            cui::ipc::ReplySlot reply)
{
   if (ExecuteCommandInternal(id, command, args, reply)) {
      return;
   }
   if (command == cui::ipc::KCC_Topmost) {
      if (args.size() != 1) {
         LogBrokenCommand(command, args.size());
         return;
      }
      MoveToFront(args[0] == cui::ipc::KCC_Arg_Fullscreen);
   } else if (command == cui::ipc::KCC_CloseLumet) {
      if (!args.empty()) {
         LogBrokenCommand(command, args.size());
         return;
      }
      ExecuteCloseLumet();
   } else if (command == cui::ipc::KCC_Log) {
      if (args.size() != 1) {
         LogBrokenCommand(command, args.size());
         return;
      }
      // The daemon's text: its control bytes are logged escaped, so that an encoded
      // line end cannot forge a log line of its own.
      std::string shown;
      for (unsigned char c : static_cast<const std::string &>(args[0])) {
         if (c < 0x20 || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            shown += esc;
         } else {
            shown += (char)c;
         }
      }
      Log("KCC_Log: %s\n", shown.c_str());
   } else if (command == cui::ipc::KCC_SwitchingEnabled ||
              command == cui::ipc::KCC_SwitchingDisabled) {
      if (!args.empty()) {
         LogBrokenCommand(command, args.size());
         return;
      }
      ExecuteSwitchingEnabled(command == cui::ipc::KCC_SwitchingEnabled);
   } else if (command == cui::ipc::KCC_Minimize) {
      // The platform takes it; reaching here means it broke the protocol there.
   } else {
      Warning("Lumet received an unexpected command: [%s]\n", command.c_str());
      return;
   }
   if (!reply.empty() && !reply.blocked()) {
      reply(Strings());
   }
}

void
IPCDispatch::OnKioskVerifyVMResponse(Strings)
{
}

void
IPCDispatch::OpenVM(const utf::string &path)
{
   if (!connected) {
      Log("Lumet dispatch: Opening VM while not connected to the daemon.\n");
      return;
   }
   SendAndReceive(-1, cui::ipc::BC_VMOpened, Strings{path},
                  sigc::mem_fun(*this, &IPCDispatch::OnOpenVMResponse));
}

void
IPCDispatch::FinishOpenVM(const utf::string &path, bool fullscreen)
{
   if (!connected) {
      Log("Lumet dispatch: Opening VM while not connected to the daemon.\n");
      openGranted.emit();
      return;
   }
   Strings args{path, fullscreen ? cui::ipc::BC_Arg_Fullscreen : cui::ipc::BC_Arg_Window};
   SendAndReceive(-1, cui::ipc::BC_FinishVMOpened, args,
                  sigc::mem_fun(*this, &IPCDispatch::OnKioskVerifyVMResponse));
}

void
IPCDispatch::FinishOpenKioskVM(const utf::string &path, const utf::string &kioskPassword,
                               const utf::string &kioskHotKey)
{
   if (!connected) {
      Log("Lumet dispatch: Opening VM while not connected to the daemon.\n");
      openGranted.emit();
      return;
   }
   SendAndReceive(-1, cui::ipc::BC_FinishKioskVMOpened,
                  Strings{path, KioskPasswordDigest(kioskPassword), kioskHotKey},
                  sigc::mem_fun(*this, &IPCDispatch::OnKioskVerifyVMResponse));
}

void
IPCDispatch::CloseVM(bool thisVMOnly)
{
   if (!connected) {
      Log("Lumet dispatch: Closing VM while not connected to the daemon.\n");
      return;
   }
   Strings args;
   if (thisVMOnly) {
      args.push_back(cui::ipc::BC_Arg_ThisVMOnly);
   }
   SendCommand(-1, cui::ipc::BC_VMClosed, args);
}

utf::string
IPCDispatch::KioskPasswordDigest(const utf::string &password)
{
   if (password.empty()) {
      return utf::string();
   }
   const CryptoPass2Key *pass2key = nullptr;
   const CryptoCipher *cipher = nullptr;
   if (CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pass2key) != 0 ||
       CryptoCipher_FromString("AES-256", &cipher) != 0) {
      return utf::string();
   }
   uint8 saltBytes[sizeof kKioskDigestSalt - 1];
   memcpy(saltBytes, kKioskDigestSalt, sizeof saltBytes);
   uint8 *salt = saltBytes;
   size_t saltLength = sizeof saltBytes;
   uint8 *material = nullptr;
   size_t length = 0;
   if (CryptoPass2Key_Compute(pass2key, cipher, kKioskDigestRounds, password.data(),
                              password.size(), &salt, &saltLength, &material,
                              &length) != 0) {
      return utf::string();
   }
   static const char hex[] = "0123456789abcdef";
   utf::string out;
   for (size_t i = 0; i < length; i++) {
      out += hex[material[i] >> 4];
      out += hex[material[i] & 0xf];
   }
   Crypto_Free(material, length);
   return out;
}

} // namespace common

} // namespace lumet
