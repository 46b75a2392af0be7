/*
 * The errors the UI class library reports: cui::Error carries a user-visible text (it is
 * what abort slots receive and what a refusing handler throws); vmdb::Error adds the VM
 * database's result code (VmdbError), reached by a dynamic downcast of a cui::Error;
 * cui::NullPointerError is thrown by reading through an empty weak pointer.
 */
#ifndef RODEVIVEROZ_CUI_ERROR_H
#define RODEVIVEROZ_CUI_ERROR_H

#include <exception>

#include "utfString.h"

namespace cui {

class Error : public std::exception {
public:
   Error() = default;
   explicit Error(const utf::string &message) : message_(message) {}
   ~Error() override = default;

   const char *what() const noexcept override { return message_.c_str(); }
   const utf::string &GetMessage() const { return message_; }

private:
   utf::string message_;
};

class NullPointerError : public Error {
public:
   NullPointerError() : Error("Null pointer dereference") {}
};

} // namespace cui

namespace vmdb {

class Error : public cui::Error {
public:
   // The text is the database's own text for the code.
   explicit Error(int code);
   Error(int code, const utf::string &message) : cui::Error(message), code_(code) {}

   int RetCode() const { return code_; }

private:
   int code_;
};

} // namespace vmdb

#endif
