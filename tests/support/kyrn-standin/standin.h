// The stand-in VM process: its state and its command table. Each command file adds its
// rows to the table through a registration function called from main.
#ifndef KYRN_STANDIN_H
#define KYRN_STANDIN_H

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

struct Dictionary;
struct VmdbDb;
struct VmdbCtx;
struct IVmdbPoll;
typedef int VmdbError;

namespace standin {

struct Process {
   std::string cfgPath;
   Dictionary *config = nullptr; // the VM's configuration, written back by Config_Write
   bool quit = false;
   bool snapshots = false;       // the VM's snapshot record is loaded (Snapshot_KyrnInit)
};

// A command's words after its name; the reply line is "ok ..." or "error ...".
using Handler = std::string (*)(Process &p, const std::vector<std::string> &args);

struct Command {
   const char *name;
   const char *usage;
   Handler handler;
};

void AddCommands(const Command *rows, size_t count);
// One command line through the table: its reply line, "" for an empty line.
std::string RunCommandLine(Process &p, const std::string &line);
// The snapshot commands: take, revert, abandon, consolidate, quit.
void RegisterSnapshotCommands();
// The snapshot work of the tree's commands (createSnapshot, revertToSnapshot,
// removeSnapshot), on whichever thread asks: each holds the process's snapshot lock, as
// the commands above do. Replies as the command lines' ("ok ..." or "error ...").
std::string TakeSnapshot(Process &p, int type, const char *name, const char *description,
                         unsigned int *uid);
std::string RevertSnapshot(Process &p, unsigned int uid, int *type);
std::string RemoveSnapshots(Process &p, const std::vector<unsigned int> &uids);
// The console's VNC server: vnc-listen, vnc-paint, vnc-fill, vnc-scroll, vnc-cursor,
// vnc-pause, vnc-resume, vnc-ppm, vnc-replay, vnc-attach, vnc-serve, vnc-step, vnc-shm,
// vnc-handoff.
void RegisterVncCommands();
// The legacy undo point through the process configuration: undopoint-take-online,
// undopoint-state.
void RegisterUndopointCommands();
// Ends the VNC server's thread and closes its sockets; nothing when it never listened.
void StopVnc();
// The guest takes another screen size, as its tools do on the user interface's request;
// false for a size out of range or while the screen is shared in a segment (vnc-shm).
bool VncResize(uint32_t width, uint32_t height);
// The guest's screen: 0xRRGGBB a pixel, row by row (the test pattern until painted).
struct ScreenImage {
   uint32_t width = 0, height = 0;
   std::vector<uint32_t> rgb;
};
ScreenImage CurrentScreen();
// Puts a screen stored earlier in place of the current one and sends the whole of it to
// the client (or serves it from the console's first connection on); false, with the
// screen unchanged, when its size is not the screen's.
bool ShowScreen(const ScreenImage &image);
// The checkpoint a running VM writes: the snapshot's own group ("Snapshot") and the
// console's ("MKSKYRN": the screen's pixels in "imageData" and their layout in "width",
// "height", "bytesPerLine", "depth", "bitsPerPixel", "redMask", "greenMask", "blueMask").
bool WriteCheckpoint(Process &p, const char *path);
// The screen a checkpoint's "MKSKYRN" group holds; false when it holds none this
// process can show.
bool ReadCheckpointScreen(const char *path, ScreenImage *image);

// The process the authentication daemon starts and hands clients to (rivurServe.cc):
// chosen by the program's name (zorvik-kyrn*, zorvik-hostd) or "--serve KEY SOCKET...".
bool RivurServeWanted(int argc, char **argv);
int RivurServe(int argc, char **argv);
// The roaming-VM commands on the VM's own shadow: roam-open, roam-shadow, roam-reset,
// roam-close; roam-session leaves a running session of this host on the VM's master.
void RegisterRoamingCommands();
// The running VM's files: main memory and its pages, takes with record/replay records,
// rolling tiers (runningCommands.cc).
void RegisterRunningCommands();
// Closes the main-memory disk; nothing when none is open.
void StopRunning();
// The MKS's side of the VM's tree, published on a socket (mksCommands.cc).
void RegisterMksCommands();
// Disconnects and ends the MKS thread; nothing when it never served.
void StopMks();
// The power machine of the MKS thread's tree (vmdbServe.cc): attached once the tree is
// up, for the process's VM (its configuration's "standin." keys, its log beside it, its
// snapshots), detached before it goes; PowerCommand runs one "power ..." line on that
// thread.
VmdbError AttachPower(VmdbDb *db, IVmdbPoll *poll, const std::string &vmPath,
                      Process *process);
void DetachPower();
// Publishes the configuration's version and team membership again (a configuration
// that opened only after the VM was attached).
VmdbError RepublishConfigFacts(Dictionary *config);
std::string PowerCommand(const std::vector<std::string> &words);
// The VM's devices in its tree (deviceCommands.cc): published from the process's
// configuration when the power machine is attached, with their connection requests and
// USB commands. A "setRawCfgState" of the cmd array replaces the whole configuration
// (vmdbServe.cc); ConfigSaved then logs the entries it changed (" key=value", " -key" for
// one it dropped) and, when the write went through, publishes the devices again.
VmdbError AttachDevices(VmdbDb *db, IVmdbPoll *poll, const std::string &vmPath,
                        Process *process);
void DetachDevices();
void ConfigSaved(const std::string &changes, bool ok, const std::string &text);
// For the remote devices (MKS thread): a removable device's connection as the tree has
// it ("" when the tree lists no such device), setting it, and a line of the device log.
std::string RemovableState(const std::string &key);
bool SetRemovableConnected(const std::string &key, bool connected);
void DeviceLog(const std::string &line);
// Drives on a console's image (remoteDeviceCommands.cc). RemoteDeviceHandoff takes a
// console's connection on "remoteDevice" while a tree is served (the daemon's thread;
// false, fd untouched, otherwise); the rest runs on the MKS thread: attached and
// detached with the devices, RemoteDeviceAttached for the tree's connection state,
// RemoteDeviceRequest for a connection request of a drive on its client backend (false
// for any other device; error set when refused), RemoteDeviceCommand for the "remdev"
// lines.
bool RemoteDeviceHandoff(int fd);
void AttachRemoteDevices(Process *process);
void DetachRemoteDevices();
bool RemoteDeviceAttached(const std::string &key);
bool RemoteDeviceRequest(const std::string &key, bool connect, std::string *error);
std::string RemoteDeviceCommand(const std::vector<std::string> &words);
// The guest's Tuvex ability and its launch commands (ghiCommands.cc), attached and
// detached with the power machine.
VmdbError AttachGhi(VmdbDb *db, IVmdbPoll *poll, const std::string &vmPath, Process *process);
void DetachGhi();
// The hand-off on "kyrn-vmdb" (vmdbServe.cc): the tree and its power machine on fd, and
// the command socket the configuration names (standin.commands). TreePollFds adds the
// descriptors to wait on, TreeOnPoll handles their events; TreeEnded once the tree's
// connection has closed (the process then ends).
bool TreeHandoff(const std::string &cfgPath, int fd);
// Runs the server side of TLS on a handed-over connection (the descriptor is taken) and
// relays the session on a thread of its own: the plain end for the tree, or -1.
int TlsAcceptRelayed(int fd);
bool TreePollFds(std::vector<struct pollfd> *fds);   // false: no tree
// The host agent's sessions (hostAgent.cc): a handed-over client (fd taken, TLS first
// when ssl) gets the report, then its line commands on a thread of its own, for the
// user the daemon vouched for. Busy while any session lasts.
void HostAgentHandoff(int fd, bool ssl, const std::string &report, const std::string &user);
bool HostAgentBusy();
void TreeOnPoll(const struct pollfd *fds, size_t count);
bool TreeEnded();
// Whether the VM's tree is served (a console may connect).
bool TreeServed();
void TreeStop();
// The hand-off on "mks" while a tree is served: the console's connection goes to the VNC
// server (listening from then on), from the RFB hand-shake on; false (fd untouched)
// when no tree is served.
bool ConsoleHandoff(int fd);
// Image customisation: imc (an agent request through the policy engine), imc-get.
void RegisterImcCommands();
// Releases the policy state and its database; nothing when no request came.
void StopImc();

// The roaming VM a tree serves (roamingTree.cc). RoamingTreeOpen opens its cache from the
// master at the hand-off: 0 for a VM that is no roaming VM or opened, else the VM
// database's code that every subscription of the tree is refused with (also
// RoamingTreeRefusal). RoamingTreePowerOn raises the shadow to a running session before
// a power-on (0, or a code with its text). RoamingTreeCommand carries out the roaming
// commands of the cmd array: false when op is none of them, else its ending in code and
// text. RoamingTreeClose lets the cache go.
VmdbError RoamingTreeOpen(const std::string &cfgPath);
VmdbError RoamingTreeRefusal();
int RoamingTreePowerOn(std::string *text);
bool RoamingTreeCommand(VmdbCtx *ctx, const std::string &cmd, const std::string &op,
                        int *code, std::string *text);
void RoamingTreeClose();
// A roaming VM runs its shadow's configuration: the entries a save changed go there too.
void RoamingTreeConfigSaved(const std::vector<std::pair<std::string, std::string>> &changed);

// The console over the typed message protocol: typed-serve, typed, typed-input
// (typedCommands.cc).
void RegisterTypedCommands();
// "vmmsg": a question of the VM to its user, on the VM's message queue (deviceCommands.cc).
void RegisterVMMessageCommands();
// Disconnects and ends the session's thread; nothing when it never served.
void StopTyped();
// The process has one poll loop: the thread that runs it claims it first (false while
// another thread holds it) and releases it when it is done.
bool ClaimPollLoop();
void ReleasePollLoop();

// The managed-VM commands of the tree (managedCommands.cc): manageVM, setupMVM,
// unlockMVM, updateMVM and changePwd through the policy engine, on a context of the
// served database; attached with the power machine. ManagedCommand carries out cmd (the
// element, ending "/") when op is one of them: false for any other op.
VmdbError AttachManaged(VmdbDb *db, const std::string &vmPath, Process *process);
void DetachManaged();
bool ManagedCommand(const std::string &cmd, const std::string &op, int *code,
                    std::string *text);

} // namespace standin

#endif
