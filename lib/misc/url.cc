/*
 * Help links: one information page per topic number, with optional parameters.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "config.h"
#include "safeAlloc.h"
#include "str.h"
#include "url.h"

namespace {

struct Topic {
   int id;
   unsigned mask;
};

const Topic kTopics[] = {
   {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 6}, {9, 0}, {10, 0},
   {11, 0}, {12, 0}, {13, 0}, {127, 0}, {17, 0}, {18, 0}, {19, 0}, {50, 0}, {128, 0},
   {26, 0}, {27, 0}, {28, 0}, {33, 0}, {34, 0}, {35, 0}, {39, 0}, {40, 0}, {176, 0},
   {177, 0}, {596, 0}, {154, 0}, {43, 0}, {47, 0}, {46, 0}, {0, 0}, {815, 0}, {819, 0},
   {210, 0}, {817, 0}, {743, 0}, {816, 0}, {820, 0}, {211, 0}, {818, 0}, {530, 0},
   {97, 0}, {98, 0}, {99, 0}, {100, 0}, {151, 0}, {438, 0}, {152, 0}, {153, 0},
   {161, 0}, {178, 0}, {195, 0}, {215, 0}, {744, 0}, {748, 0}, {238, 0}, {249, 0},
   {555, 0}, {290, 0}, {291, 0}, {253, 0}, {292, 0}, {439, 0}, {301, 0}, {421, 0},
   {422, 0}, {423, 0}, {424, 0}, {425, 0}, {426, 0}, {745, 0}, {749, 0}, {437, 0},
   {448, 0}, {441, 0}, {754, 0}, {755, 0}, {720, 0}, {721, 0}, {722, 0}, {708, 0},
   {724, 0}, {723, 0}, {549, 0}, {700, 0},
};
static_assert(sizeof kTopics / sizeof kTopics[0] == 89, "topic table");

struct Param {
   const char *name;
   char *value;
};

Param params[3] = {{nullptr, nullptr}, {"logFile", nullptr}, {"coreLocation", nullptr}};
std::mutex paramLock;   /* the log sets its file name from any thread */

std::string
Encode(const char *s)
{
   size_t size = strlen(s) * 3 + 5;
   std::string buf(size, '\0');
   URL_PercentEncode(s, buf.data(), size);
   buf.resize(strlen(buf.c_str()));
   return buf;
}

} // namespace

extern "C" {

void
URL_PercentEncode(const char *text, char *buf, size_t size)
{
   static const char hex[] = "0123456789abcdef";
   size_t out = 0;
   if (size == 0) {
      return;
   }
   for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
      size_t need = isalnum(*p) && *p < 0x80 ? 1 : 3;
      if (size < 4 || out + need > size - 4) {
         break;
      }
      if (need == 1) {
         buf[out++] = (char)*p;
      } else {
         buf[out++] = '%';
         buf[out++] = hex[*p >> 4];
         buf[out++] = hex[*p & 0xF];
      }
   }
   buf[out] = '\0';
}

char *
URL_Get(int topic, Bool withParams)
{
   if (topic == 0) {
      return NULL;
   }
   const Topic *t = nullptr;
   for (const Topic &k : kTopics) {
      if (k.id == topic) {
         t = &k;
         break;
      }
   }
   if (t == nullptr) {
      return NULL;
   }
   char *host = Config_GetString(URL_INFO_HOST_DEFAULT, "url.infoHost");
   char *url = Str_Asprintf(NULL, "http://%s/info?id=%d",
                            host != NULL ? host : URL_INFO_HOST_DEFAULT, topic);
   free(host);
   if (url == NULL || !withParams) {
      return url;
   }
   std::lock_guard<std::mutex> guard(paramLock);
   for (int slot = 1; slot <= 2; slot++) {
      if ((t->mask & (1u << slot)) == 0 || params[slot].value == nullptr) {
         continue;
      }
      char *longer = Str_Asprintf(NULL, "%1$s&%2$s=%3$s", url,
                                  Encode(params[slot].name).c_str(),
                                  Encode(params[slot].value).c_str());
      free(url);
      if (longer == NULL) {
         return NULL;
      }
      url = longer;
   }
   return url;
}

void
URL_SetParam(UrlParam param, const char *value)
{
   if (param < 1 || param > 2) {
      return;
   }
   std::lock_guard<std::mutex> guard(paramLock);
   free(params[param].value);
   params[param].value = value != NULL ? Util_SafeStrdup(value) : NULL;
}

void
URL_ClearParams(void)
{
   std::lock_guard<std::mutex> guard(paramLock);
   for (Param &p : params) {
      free(p.value);
      p.value = nullptr;
   }
}

} // extern "C"
