/*
 * The module list file: an XML document whose root "modules" holds one "module"
 * element per kernel module the tool knows. Read with libxml2, with network access and
 * entity substitution off, and never written.
 */
#include <stdlib.h>
#include <string.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "log.h"
#include "modconf.h"
#include "safeAlloc.h"

namespace {

// Returns the value of an attribute as a new string, or NULL when the element does not have it.
// The text is copied because libxml2's buffer has to go back through xmlFree, while the list's
// strings are released with free.
char *
ModConfAttr(xmlNode *node, const char *name)
{
   xmlChar *v = xmlGetProp(node, (const xmlChar *)name);
   if (v == NULL) {
      return NULL;
   }
   char *copy = Util_SafeStrdup((const char *)v);
   xmlFree(v);
   return copy;
}

} // namespace

extern "C" {

// Returns the modules in document order, for ModConf_FreeModuleList to release. NULL is also the
// empty GList, so a file that does not parse, another root element and a list without modules look
// the same to the caller.
GList *
ModConf_ReadModuleList(const char *path)
{
   GList *list = NULL;
   xmlDoc *doc = xmlReadFile(path, NULL, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                         XML_PARSE_NOWARNING);
   if (doc == NULL) {
      Log("Unable to parse module list file %s\n", path);
      xmlCleanupParser();
      return NULL;
   }
   xmlNode *root = xmlDocGetRootElement(doc);
   if (root == NULL) {
      Log("Module list is empty.\n");
   } else if (xmlStrEqual(root->name, (const xmlChar *)"modules")) {
      for (xmlNode *n = root->children; n != NULL; n = n->next) {
         if (n->type != XML_ELEMENT_NODE || !xmlStrEqual(n->name, (const xmlChar *)"module")) {
            continue;
         }
         char *name = ModConfAttr(n, "name");
         char *required = ModConfAttr(n, "required");
         char *key = ModConfAttr(n, "key");
         char *description = ModConfAttr(n, "description");
         // A module may lack its key but none of the other three attributes. The first incomplete
         // element ends the reading, and the modules before it are still returned.
         if (name == NULL || required == NULL || description == NULL) {
            Log("Module list file is not complete.\n");
            free(name);
            free(required);
            free(key);
            free(description);
            break;
         }
         ModConfModule *m = (ModConfModule *)Util_SafeMalloc(sizeof *m);
         m->name = name;
         m->description = description;
         m->key = key != NULL ? key : Util_SafeStrdup("");
         // The comparison is exact: "True" or "yes" makes the module not required.
         m->required = strcmp(required, "true") == 0;
         free(required);
         // Prepending avoids a walk to the list's end for each module; the final reverse restores
         // the order.
         list = g_list_prepend(list, m);
      }
   }
   xmlFreeDoc(doc);
   xmlCleanupParser();
   return g_list_reverse(list);
}

void
ModConf_FreeModuleList(GList *list)
{
   for (GList *l = list; l != NULL; l = l->next) {
      ModConfModule *m = (ModConfModule *)l->data;
      free(m->name);
      free(m->description);
      free(m->key);
      free(m);
   }
   g_list_free(list);
}

} // extern "C"
