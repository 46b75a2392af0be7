/*
 * Product state: who the running program says it is, with the compiled identity as the
 * fallback for every field that was never set.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "productState.h"
#include "escape.h"
#include "strutil.h"
#include "safeAlloc.h"
#include "str.h"
#include "vm_assert.h"

#define PRODUCTSTATE_SOURCE "lib/productState/productState"
#define PS_MEM_ALLOC(p) \
   do { if ((p) == NULL) { \
      Panic("MEM_ALLOC %s:%d\n", PRODUCTSTATE_SOURCE, __LINE__); } } while (0)

#ifndef ZV_PRODUCT_VERSION
#define ZV_PRODUCT_VERSION "1.0.0"
#endif
#ifndef ZV_PRODUCT_VERSION_MAJOR
#define ZV_PRODUCT_VERSION_MAJOR 1
#define ZV_PRODUCT_VERSION_MINOR 0
#define ZV_PRODUCT_VERSION_PATCH 0
#endif
#ifndef ZV_BUILD_NUMBER
#define ZV_BUILD_NUMBER 0
#endif

namespace {

struct ProductStateData {
   Product product;
   char *name;
   char *version;
   Bool buildNumberSet;
   unsigned int buildNumber;
   ProductCaps capabilities;
   char *fullVersion;
   char *buildNumberString;
   char *registryPath;
   unsigned int major, minor, patch;
   bool versionComputed;
};

ProductStateData ps;

/* ';' separates fields and '#' escapes: both are written as '#' and two hex digits. */
std::string
EscapeField(const char *s)
{
   int toEscape[256] = {0};
   toEscape[(unsigned char)';'] = 1;
   toEscape[(unsigned char)'#'] = 1;
   size_t len;
   char *e = (char *)Escape_Do('#', toEscape, s, strlen(s), &len);
   PS_MEM_ALLOC(e);
   std::string out(e, len);
   free(e);
   return out;
}

std::string
UnescapeField(const char *s)
{
   size_t len;
   char *u = (char *)Escape_Undo('#', s, strlen(s), &len);
   PS_MEM_ALLOC(u);
   std::string out(u, len);
   free(u);
   return out;
}

/*
 * Capabilities are an unsigned 64-bit mask: every value written must read back, which
 * the signed 64-bit conversion cannot promise for masks with the top bit set.
 */
bool
StrToUint64(const std::string &s, uint64 *out)
{
   char *end;
   errno = 0;
   if (s.empty() || s[0] == '-') {
      return false;
   }
   unsigned long long v = strtoull(s.c_str(), &end, 0);
   if (*end != '\0' || errno == ERANGE) {
      return false;
   }
   *out = v;
   return true;
}

} // namespace

extern "C" {

void
ProductState_Reset(void)
{
   free(ps.name);
   free(ps.version);
   free(ps.fullVersion);
   free(ps.buildNumberString);
   free(ps.registryPath);
   memset(&ps, 0, sizeof ps);
}

void
ProductState_Set(Product product, const char *name, const char *version,
                 unsigned int buildNumber, ProductCaps capabilities)
{
   /* The arguments may be the current values: copy them first. */
   char *nameCopy = name != NULL ? Util_SafeStrdup(name) : NULL;
   char *versionCopy = version != NULL ? Util_SafeStrdup(version) : NULL;
   ProductState_Reset();
   ps.product = product;
   ps.name = nameCopy;
   ps.version = versionCopy;
   ps.buildNumberSet = TRUE;
   ps.buildNumber = buildNumber;
   ps.capabilities = capabilities;
}

Product
ProductState_GetProduct(void)
{
   return ps.product != 0 ? ps.product : PRODUCT_GENERIC;
}

Bool
ProductState_IsProduct(Product mask)
{
   return (ProductState_GetProduct() & mask) != 0;
}

const char *
ProductState_GetName(void)
{
   return ps.name != NULL ? ps.name : PRODUCT_NAME_DEFAULT;
}

const char *
ProductState_GetVersion(void)
{
   return ps.version != NULL ? ps.version : ZV_PRODUCT_VERSION;
}

unsigned int
ProductState_GetBuildNumber(void)
{
   return ps.buildNumberSet ? ps.buildNumber : ZV_BUILD_NUMBER;
}

ProductCaps
ProductState_GetCapabilities(void)
{
   return ps.capabilities;
}

const char *
ProductState_GetBuildNumberString(void)
{
   if (ps.buildNumberString == NULL) {
      ps.buildNumberString = Str_Asprintf(NULL, "build-%05u",
                                          ProductState_GetBuildNumber());
      PS_MEM_ALLOC(ps.buildNumberString);
   }
   return ps.buildNumberString;
}

const char *
ProductState_GetFullVersion(void)
{
   if (ps.fullVersion == NULL) {
      ps.fullVersion = Str_Asprintf(NULL, "%s %s", ProductState_GetVersion(),
                                    ProductState_GetBuildNumberString());
      PS_MEM_ALLOC(ps.fullVersion);
   }
   return ps.fullVersion;
}

char *
ProductState_GetRegistryPathForProduct(const char *productName)
{
   char *s = Str_Asprintf(NULL, "SOFTWARE\\Zorvik, Inc.\\%s", productName);
   PS_MEM_ALLOC(s);
   return s;
}

const char *
ProductState_GetRegistryPath(void)
{
   if (ps.registryPath == NULL) {
      ps.registryPath = ProductState_GetRegistryPathForProduct(ProductState_GetName());
   }
   return ps.registryPath;
}

void
ProductState_GetVersionNumber(unsigned int *major, unsigned int *minor,
                              unsigned int *patch)
{
   if (!ps.versionComputed) {
      const char *v = ProductState_GetVersion();
      if (strcmp(v, "e.x.p") == 0) {
         ps.major = ZV_PRODUCT_VERSION_MAJOR;
         ps.minor = ZV_PRODUCT_VERSION_MINOR;
         ps.patch = ZV_PRODUCT_VERSION_PATCH;
      } else {
         ps.major = ps.minor = ps.patch = 0;
         (void)sscanf(v, "%u.%u.%u", &ps.major, &ps.minor, &ps.patch);
      }
      ps.versionComputed = true;
   }
   if (major != NULL) {
      *major = ps.major;
   }
   if (minor != NULL) {
      *minor = ps.minor;
   }
   if (patch != NULL) {
      *patch = ps.patch;
   }
}

char *
ProductState_Serialize(uint32 mask)
{
   std::string out;
   char num[32];
   if (mask & PRODUCTSTATE_FLAG_PRODUCT) {
      snprintf(num, sizeof num, "%u", ProductState_GetProduct());
      out += std::string("product=") + num + ";";
   }
   if (mask & PRODUCTSTATE_FLAG_NAME) {
      out += "name=" + EscapeField(ProductState_GetName()) + ";";
   }
   if (mask & PRODUCTSTATE_FLAG_VERSION) {
      out += "version=" + EscapeField(ProductState_GetVersion()) + ";";
   }
   if (mask & PRODUCTSTATE_FLAG_BUILDNUMBER) {
      snprintf(num, sizeof num, "%u", ProductState_GetBuildNumber());
      out += std::string("buildnumber=") + num + ";";
   }
   if (mask & PRODUCTSTATE_FLAG_CAPABILITIES) {
      snprintf(num, sizeof num, "%llu",
               (unsigned long long)ProductState_GetCapabilities());
      out += std::string("capabilities=") + num + ";";
   }
   char *s = strdup(out.c_str());
   PS_MEM_ALLOC(s);
   return s;
}

uint32
ProductState_Deserialize(const char *state)
{
   Product product = ProductState_GetProduct();
   std::string name = ProductState_GetName();
   std::string version = ProductState_GetVersion();
   unsigned int buildNumber = ProductState_GetBuildNumber();
   ProductCaps caps = ProductState_GetCapabilities();
   uint32 found = 0;

   const char *s = state != NULL ? state : "";
   size_t i = 0;
   char *token;
   while ((token = StrUtil_GetNextToken(&i, s, ";")) != NULL) {
      char *eq = strchr(token, '=');
      if (eq == NULL || eq[1] == '\0') {
         free(token);
         continue;
      }
      *eq = '\0';
      const char *key = token;
      std::string value = UnescapeField(eq + 1);
      int32 n;
      uint64 n64;
      if (strcmp(key, "product") == 0) {
         if (StrUtil_StrToInt(&n, value.c_str())) {
            product = (Product)n;
            found |= PRODUCTSTATE_FLAG_PRODUCT;
         }
      } else if (strcmp(key, "name") == 0) {
         name = value;
         found |= PRODUCTSTATE_FLAG_NAME;
      } else if (strcmp(key, "version") == 0) {
         version = value;
         found |= PRODUCTSTATE_FLAG_VERSION;
      } else if (strcmp(key, "buildnumber") == 0) {
         if (StrUtil_StrToInt(&n, value.c_str())) {
            buildNumber = (unsigned int)n;
            found |= PRODUCTSTATE_FLAG_BUILDNUMBER;
         }
      } else if (strcmp(key, "capabilities") == 0) {
         if (StrToUint64(value, &n64)) {
            caps = (ProductCaps)n64;
            found |= PRODUCTSTATE_FLAG_CAPABILITIES;
         }
      }
      free(token);
   }
   ProductState_Set(product, name.c_str(), version.c_str(), buildNumber, caps);
   return found;
}

} // extern "C"
