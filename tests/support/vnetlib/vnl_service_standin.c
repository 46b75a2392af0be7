/*
 * A network daemon stand-in for the service-control tests: takes the argument vector
 * the library builds (-s status descriptor, -d or -pf pid file), writes its pid file
 * and the two-byte status once "ready", and runs until killed. VNL_STANDIN_MODE makes
 * it fail on purpose: "silent" exits without a status, "onebyte" writes one byte,
 * "hang" neither writes nor exits, "foreground" does not fork, "ignoreusr1" does not stop
 * on SIGUSR1. Otherwise SIGUSR1 stops it in order: it writes "usr1" to the file named by
 * VNL_STANDIN_USR1_LOG (when set) and exits.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char *gUsr1Log;

static void
OnUsr1(int sig)
{
   (void)sig;
   if (gUsr1Log != NULL) {
      int fd = open(gUsr1Log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
         ssize_t ignored = write(fd, "usr1\n", 5);
         (void)ignored;
         close(fd);
      }
   }
   _exit(1);
}

int
main(int argc, char **argv)
{
   int fd = -1;
   const char *pidFile = NULL;
   for (int i = 1; i + 1 < argc; i++) {
      if (strcmp(argv[i], "-s") == 0) {
         fd = atoi(argv[++i]);
      } else if (strcmp(argv[i], "-d") == 0 || strcmp(argv[i], "-pf") == 0) {
         pidFile = argv[++i];
      }
   }
   const char *mode = getenv("VNL_STANDIN_MODE");
   mode = mode ? mode : "";
   if (fd < 0 || pidFile == NULL) {
      fprintf(stderr, "standin: missing -s or pid file\n");
      return 2;
   }
   gUsr1Log = getenv("VNL_STANDIN_USR1_LOG");
   signal(SIGUSR1, strcmp(mode, "ignoreusr1") == 0 ? SIG_IGN : OnUsr1);
   if (strcmp(mode, "silent") == 0) {
      return 1;
   }
   if (strcmp(mode, "hang") == 0) {
      for (;;) pause();
   }
   if (strcmp(mode, "foreground") != 0) {
      pid_t p = fork();
      if (p < 0) return 1;
      if (p > 0) {
         close(fd);
         return 0;
      }
      setsid();
   }
   FILE *f = fopen(pidFile, "w");
   if (f == NULL) return 1;
   fprintf(f, "%d\n", (int)getpid());
   fclose(f);
   static const unsigned char status[2] = {0, 0};
   if (write(fd, status, strcmp(mode, "onebyte") == 0 ? 1 : 2) < 0) return 1;
   close(fd);
   for (;;) pause();
}
