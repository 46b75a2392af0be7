// The GLib loop as the GUI uses it: registrations made through the poll front end are
// served by GLib's own main loop (as gtk_main serves them), and none outlives Poll_Exit.
#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include "pollGtk.h"

namespace {

struct Seen {
   GMainLoop *loop;
   int descriptorRuns = 0;
   int timerRuns = 0;
   int fd;
};

void OnReadable(void *data)
{
   Seen *r = static_cast<Seen *>(data);
   char c;
   ASSERT_EQ(read(r->fd, &c, 1), 1);
   r->descriptorRuns++;
}

void OnTimer(void *data)
{
   Seen *r = static_cast<Seen *>(data);
   r->timerRuns++;
   g_main_loop_quit(r->loop);
}

gboolean Guard(gpointer loop)
{
   g_main_loop_quit(static_cast<GMainLoop *>(loop));
   ADD_FAILURE() << "the registrations never ran";
   return G_SOURCE_REMOVE;
}

TEST(PollGtk, RegistrationsRunInGLibsOwnLoopAndEndWithPollExit)
{
   int p[2];
   ASSERT_EQ(pipe(p), 0);
   Seen r{ g_main_loop_new(nullptr, FALSE) };
   r.fd = p[0];
   Poll_InitGtk();
   ASSERT_EQ(Poll_CallbackDevice(OnReadable, &r, p[0], TRUE), POLL_OK);
   ASSERT_EQ(Poll_CallbackTimer(OnTimer, &r, 20000, FALSE, nullptr), POLL_OK);
   // One thread: a registration that wants a lock is refused.
   int lock;
   EXPECT_NE(Poll_CallbackTimer(OnTimer, &r, 0, FALSE, &lock), POLL_OK);
   ASSERT_EQ(write(p[1], "x", 1), 1);
   guint guard = g_timeout_add(10000, Guard, r.loop);
   g_main_loop_run(r.loop);
   g_source_remove(guard);
   EXPECT_EQ(r.descriptorRuns, 1);
   EXPECT_EQ(r.timerRuns, 1);

   // After Poll_Exit nothing registered runs any more.
   ASSERT_EQ(write(p[1], "y", 1), 1);
   Poll_Exit();
   for (int i = 0; i < 10; i++) {
      g_main_context_iteration(nullptr, FALSE);
   }
   EXPECT_EQ(r.descriptorRuns, 1);
   g_main_loop_unref(r.loop);
   close(p[0]);
   close(p[1]);
}

} // namespace
