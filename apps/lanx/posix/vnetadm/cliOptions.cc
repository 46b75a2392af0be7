/*
 * The command line: options, the one-command rule, the version and usage texts, the
 * message sink and the process hooks the core library calls.
 */
#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli.h"
#include "util.h"

CLIState gCli;

void
CLILog(CLILevel level, const char *fmt, ...)
{
   if (level == CLI_VERBOSE && !gCli.verbose) {
      return;
   }
   FILE *out = level == CLI_ERROR ? stderr : stdout;
   va_list ap;
   va_start(ap, fmt);
   vfprintf(out, fmt, ap);
   va_end(ap);
   fputc('\n', out);
   fflush(out);
}

extern "C" void
Panic(const char *fmt, ...)
{
   fputs("Panic:\n", stdout);
   va_list ap;
   va_start(ap, fmt);
   vfprintf(stdout, fmt, ap);
   va_end(ap);
   fflush(stdout);
   Util_Backtrace(0);
   exit(1);
}

static const char *gProg = "vnetadm";

static void
Hint(void)
{
   CLILog(CLI_ERROR, "Try '%s --help' for more information", gProg);
}

static void
VersionLine(void)
{
   CLILog(CLI_ERROR, "%s version: %u.%u", gProg, 0u, 1u);
}

static void
Usage(void)
{
   CLILog(CLI_ERROR, "Usage: %s [--verbose | -v] <option>", gProg);
   static const char *lines[] = {
      "Use exactly one of these commands:",
      "  --postinstall <component-name>,<old-version>,<new-version>",
      "  --migrate-network-settings <location of settings file>",
      "  --install-host-policy [<subnet>,<dhcp=0|1>]",
      "  --uninstall-host-policy",
      "  --start",
      "  --stop",
      "  --status",
      "",
      "Additional options:",
      "  --help | -h",
      "  --version",
   };
   for (const char *l : lines) {
      CLILog(CLI_ERROR, "%s", l);
   }
}

static bool
ParseHostPolicy(const char *arg)
{
   const char *comma = strchr(arg, ',');
   if (comma == NULL) {
      CLILog(CLI_ERROR, "Invalid argument %s specified for %s", arg, "install-host-policy");
      return false;
   }
   gCli.subnet.assign(arg, comma - arg);
   gCli.haveSubnet = true;
   const char *num = comma + 1;
   char *end = NULL;
   errno = 0;
   unsigned long v = *num == '\0' || *num == '-' ? 2 : strtoul(num, &end, 0);
   if (end == NULL || *end != '\0' || errno != 0 || v >= 2) {
      CLILog(CLI_ERROR, "Invalid argument %s specified for %s", num, "install-host-policy");
      return false;
   }
   gCli.dhcp = (unsigned)v;
   return true;
}

int
CLIParseOptions(int argc, char **argv)
{
   gProg = argv[0];
   const char *dbg = getenv("ZORVIK_DEBUG");
   if (dbg != NULL && strcmp(dbg, "yes") == 0) {
      gCli.verbose = true;
   }
   if (argc < 2) {
      Hint();
      return 1;
   }
   enum { O_POST = 256, O_MIGRATE, O_INSTALL, O_UNINSTALL, O_START, O_STOP, O_STATUS, O_VERSION };
   static const struct option opts[] = {
      {"postinstall", required_argument, NULL, O_POST},
      {"migrate-network-settings", required_argument, NULL, O_MIGRATE},
      {"install-host-policy", optional_argument, NULL, O_INSTALL},
      {"uninstall-host-policy", no_argument, NULL, O_UNINSTALL},
      {"start", no_argument, NULL, O_START},
      {"stop", no_argument, NULL, O_STOP},
      {"status", no_argument, NULL, O_STATUS},
      {"version", no_argument, NULL, O_VERSION},
      {"help", no_argument, NULL, 'h'},
      {"verbose", no_argument, NULL, 'v'},
      {NULL, 0, NULL, 0},
   };
   int c;
   while ((c = getopt_long(argc, argv, "vh", opts, NULL)) != -1) {
      switch (c) {
      case O_POST: {
         CLILog(CLI_VERBOSE, "arg: %s", optarg);
         std::string part;
         if (CLISplitPostinstall(optarg, &gCli.component, &gCli.oldVersion, &gCli.newVersion, &part)) {
            CLILog(CLI_VERBOSE, "postinstall options: %s %s %s", gCli.component.c_str(),
                   gCli.oldVersion.c_str(), gCli.newVersion.c_str());
            gCli.postinstall++;
         } else {
            CLILog(CLI_ERROR, "Invalid argument %s specified for %s", part.c_str(), "postinstall");
         }
         break;
      }
      case O_MIGRATE:
         gCli.migratePath = optarg;
         gCli.migrate++;
         break;
      case O_INSTALL:
         if (optarg == NULL || ParseHostPolicy(optarg)) {
            gCli.installPolicy++;
         }
         break;
      case O_UNINSTALL: gCli.uninstallPolicy++; break;
      case O_START: gCli.start++; break;
      case O_STOP: gCli.stop++; break;
      case O_STATUS: gCli.status++; break;
      case O_VERSION:
         VersionLine();
         return 0;
      case 'h':
         VersionLine();
         Usage();
         return 0;
      case 'v':
         gCli.verbose = true;
         break;
      default:
         Hint();
         return 1;
      }
   }
   if (optind < argc) {
      for (int i = optind; i < argc; i++) {
         CLILog(CLI_ERROR, "Unknown option/argument: %s\n", argv[i]);
      }
      return 1;
   }
   CLILog(CLI_VERBOSE, "Commands specified: %s%s%s%s%s%s%s", gCli.postinstall ? "postinstall " : "",
          gCli.migrate ? "migrate " : "", gCli.installPolicy ? "install-hostpolicy " : "",
          gCli.uninstallPolicy ? "uninstall-hostpolicy " : "", gCli.start ? "start " : "",
          gCli.stop ? "stop " : "", gCli.status ? "status " : "");
   if (gCli.postinstall + gCli.migrate + gCli.installPolicy + gCli.uninstallPolicy + gCli.start +
          gCli.stop + gCli.status != 1) {
      CLILog(CLI_ERROR, "Exactly one command must be specified");
      Hint();
      return 1;
   }
   return -1;
}
