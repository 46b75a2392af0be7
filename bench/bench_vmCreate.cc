// Making a new VM as its creation dialog does on OK, up to the reply: a fresh editable
// filled for the guest (lumet::VMCreateDlg::PopulateConfig), its configuration saved, and
// the host's 8 GB sparse disk, each ending on the GLib loop. The baseline, in the same
// run: qemu-img create -f vmdk of the same size plus writing a configuration of the same
// length with plain file I/O (target: create / baseline at most 2).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "benchRatio.h"
#include "cuiHost.h"
#include "cuiVMEditable.h"
#include "vmCreateDlg.h"

namespace {

std::string
Dir()
{
   static std::string dir = [] {
      char tmpl[] = "/tmp/bench_vmCreate.XXXXXX";
      return std::string(mkdtemp(tmpl));
   }();
   return dir;
}

void
Remove(const std::string &path)
{
   std::string cmd = "rm -rf '" + path + "'";
   if (system(cmd.c_str()) != 0) {
      abort();
   }
}

cui::GuestOSInfo
Guest()
{
   return cui::GetGuestOSList(8).front();
}

void
BM_CreateVM(benchmark::State &state)
{
   cui::Host *host = cui::GetClientHost();
   for (auto _ : state) {
      std::string vmDir = Dir() + "/Test";
      bool done = false, failed = false;
      cui::VMEditableCreate e(host);
      e.Init();
      lumet::VMCreateDlg::PopulateConfig(e, "Test", Dir(), 8.0, Guest());
      e.Save([&failed](bool, const cui::Error &) { failed = true; }, [&]() {
         host->CreateVirtualDisk(vmDir + "/Test.vmdk", nullptr, 0, cui::vmdevice::SCSICtlr::TYPE_LSILOGIC,
                                 lumet::VMCreateDlg::DiskBytes(8.0), false, true, 7, nullptr,
                                 [&done]() { done = true; },
                                 [&failed](bool, const cui::Error &) { failed = true; }, nullptr);
      });
      while (!done && !failed) {
         g_main_context_iteration(nullptr, TRUE);
      }
      if (failed) {
         state.SkipWithError("the VM was not made");
         break;
      }
      state.PauseTiming();
      Remove(vmDir);
      state.ResumeTiming();
   }
}

void
BM_QemuImgCreate(benchmark::State &state)
{
   // The configuration's length, as the editable writes it.
   std::string text;
   {
      cui::VMEditableCreate e(cui::GetClientHost());
      e.Init();
      lumet::VMCreateDlg::PopulateConfig(e, "Test", Dir(), 8.0, Guest());
      std::string vmDir = Dir() + "/Test";
      if (!e.SaveNow().empty()) {
         state.SkipWithError("no configuration");
         return;
      }
      int fd = open((vmDir + "/Test.kyrn").c_str(), O_RDONLY);
      char buf[65536];
      ssize_t n = read(fd, buf, sizeof buf);
      close(fd);
      text.assign(buf, n > 0 ? n : 0);
      Remove(vmDir);
   }
   for (auto _ : state) {
      std::string vmDir = Dir() + "/Base";
      mkdir(vmDir.c_str(), 0755);
      int fd = open((vmDir + "/Base.kyrn").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
         state.SkipWithError("no configuration");
         break;
      }
      close(fd);
      pid_t pid = fork();
      if (pid == 0) {
         int null = open("/dev/null", O_WRONLY);
         dup2(null, 1);
         execlp("qemu-img", "qemu-img", "create", "-q", "-f", "vmdk",
                (vmDir + "/Base.vmdk").c_str(), "8G", (char *)nullptr);
         _exit(127);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
         state.SkipWithError("qemu-img create failed");
         break;
      }
      state.PauseTiming();
      Remove(vmDir);
      state.ResumeTiming();
   }
}

BENCHMARK(BM_CreateVM)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QemuImgCreate)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int
main(int argc, char **argv)
{
   int rc = benchratio::Main(argc, argv, {{"BM_CreateVM/real_time", "BM_QemuImgCreate/real_time"}});
   Remove(Dir());
   return rc;
}
