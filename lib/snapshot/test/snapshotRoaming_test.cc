// Opening roaming VMs and administering their sessions: which configurations open and
// how, the session classes of the master's list, conflicts, discarded sessions and their
// shadow directories, a new shadow directory, the last full synchronisation, a master
// seen at a new path, two hosts registering at once, and a managed master's policy files.
#include "fileLock.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "hostinfo.h"
#include "quv.h"
#include "roamingFixture.h"

using namespace roamfix;

namespace {

const char *kOtherId = "52 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff";
const char *kOtherIdDir = "5211223344556677-8899aabbccddeeff";
const char *kSession = "11 22 33 44 55 66 77 88-99 aa bb cc dd ee ff 00";

class SnapshotRoamingTest : public RoamingTest {
protected:
   // A shadow configuration as the shadowing steps leave it.
   void MakeShadow(int level, const char *sessionId, const std::string &dir = "")
   {
      std::string d = dir.empty() ? SDir() : dir;
      oracle::Shell("mkdir -p " + Q(d));
      std::string text = ReadFile(MCfg());
      text += "roamingVM.shadow = \"TRUE\"\nroamingVM.shadowLevel = \"" + std::to_string(level) +
              "\"\nroamingVM.parent = \"" + MCfg() + "\"\n";
      if (sessionId != nullptr) {
         text += std::string("roamingVM.sessionID = \"") + sessionId + "\"\n";
      }
      WriteFile(d + "/vm.kyrn", text);
   }
   void AddSessions(const std::string &entries, int count)
   {
      std::ofstream(MCfg(), std::ios::app)
         << entries << "roamingVM.session.count = \"" << count << "\"\n";
   }
   std::string Host() { return Hostinfo_NameGet(); }
};

TEST_F(SnapshotRoamingTest, OpensMasterOrShadowAlike)
{
   // Not a roaming VM: success, no cache.
   MakeVm(kOneDisk, "", "16M", master_);
   EXPECT_EQ(Open(), nullptr);
   EXPECT_FALSE(Snapshot_IsRoamingVM(MCfg().c_str()));

   MakeMaster(kOneDisk);
   EXPECT_TRUE(Snapshot_IsRoamingVM(MCfg().c_str()));
   RoamingVMCache *c = Open();
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(Snapshot_GetRawShadowLevel(c), 0u);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 2, nullptr, nullptr)));
   char *m = Snapshot_GetMasterConfigFile(c), *s = Snapshot_GetShadowConfigFile(c);
   EXPECT_EQ(std::string(m), MCfg());
   EXPECT_EQ(std::string(s), SCfg());
   free(m);
   free(s);
   Snapshot_FreeRoamingVMCache(c);

   // Through the shadow configuration: the same record.
   c = Open(SCfg());
   ASSERT_NE(c, nullptr);
   s = Snapshot_GetShadowConfigFile(c);
   EXPECT_EQ(std::string(s), SCfg());
   free(s);
   EXPECT_EQ(Snapshot_GetRawShadowLevel(c), 2u);
   Snapshot_FreeRoamingVMCache(c);

   // A shadow whose master now leads to another shadow directory does not open.
   SetKeys(MCfg(), {{"roamingVM.cacheId", kOtherId}});
   SnapshotError e;
   EXPECT_EQ(Open(SCfg(), &e), nullptr);
   EXPECT_EQ(e.type, SNAPSHOT_ERROR_INVAL);
}

TEST_F(SnapshotRoamingTest, ShadowDirectoryComesOnlyFromAnId)
{
   struct Case {
      const char *id;
      int type;
   } cases[] = {
      {"../../x", SNAPSHOT_ERROR_MASTERCORRUPT},
      {"56 4d 11 22 33 44 55 66-77 88 99 aa bb cc dd/x", SNAPSHOT_ERROR_MASTERCORRUPT},
      {"564d1122334455667788-99aabbccddee", SNAPSHOT_ERROR_MASTERCORRUPT},
      {"56 4d 11 22 33 44 55 66-77 88 99 aa bb cc dd ee", SNAPSHOT_ERROR_SUCCESS},
   };
   for (auto &k : cases) {
      SCOPED_TRACE(k.id);
      oracle::Shell("rm -rf " + Q(master_) + "/* " + Q(P("home")));
      MakeMaster(kOneDisk, "", k.id);
      SnapshotError e;
      RoamingVMCache *c = Open("", &e);
      EXPECT_EQ(e.type, k.type);
      Snapshot_FreeRoamingVMCache(c);
   }

   // Deleting discarded sessions never follows such an id out of the cache directory.
   oracle::Shell("rm -rf " + Q(master_) + "/*");
   oracle::Shell("mkdir -p " + Q(cache_) + " " + Q(P("x")));
   WriteFile(P("x/vm.kyrn"), std::string("roamingVM.sessionID = \"") + kSession + "\"\n");
   MakeMaster(kOneDisk, std::string("roamingVM.discardedSession.count = \"1\"\n") +
                           "roamingVM.discardedSession.0.id = \"" + kSession + "\"\n" +
                           "roamingVM.discardedSession.0.cid = \"../../x\"\n");
   EXPECT_EQ(Snapshot_DeleteDiscardedSessions(MCfg().c_str()).type, SNAPSHOT_ERROR_MASTERCORRUPT);
   EXPECT_TRUE(Exists(P("x/vm.kyrn")));
   EXPECT_EQ(Key(MCfg(), "roamingVM.discardedSession.count"), "1");
}

// The classes of the master's session list as opening sees them.
TEST_F(SnapshotRoamingTest, SessionsDecideWhetherTheVMOpens)
{
   std::string host = Host();
   struct Case {
      const char *name;
      std::string entries;
      int level;
      const char *shadowSession;
      int type;
      int index;
   } cases[] = {
      {"own session by id",
       std::string("roamingVM.session.0.id = \"") + kSession + "\"\nroamingVM.session.0.host = \"elsewhere\"\n",
       3, kSession, SNAPSHOT_ERROR_SUCCESS, 0},
      {"own session by host", "roamingVM.session.0.host = \"" + host + "\"\n", 3, nullptr,
       SNAPSHOT_ERROR_SUCCESS, 0},
      {"another host", "roamingVM.session.0.id = \"1\"\nroamingVM.session.0.host = \"elsewhere\"\n",
       0, nullptr, SNAPSHOT_ERROR_SESSCONFLICT, -1},
      {"another host syncing",
       "roamingVM.session.0.id = \"1\"\nroamingVM.session.0.host = \"elsewhere\"\n"
       "roamingVM.session.0.syncing = \"TRUE\"\n",
       0, nullptr, SNAPSHOT_ERROR_SYNCINPROGRESS, -1},
      {"level 3 not registered", "", 3, kSession, SNAPSHOT_ERROR_CACHECONFLICT, -1},
      {"level 2 not registered", "", 2, kSession, SNAPSHOT_ERROR_SUCCESS, -1},
   };
   for (auto &k : cases) {
      SCOPED_TRACE(k.name);
      Warnings().clear();
      oracle::Shell("rm -rf " + Q(master_) + "/* " + Q(cache_));
      MakeMaster(kOneDisk);
      AddSessions(k.entries, k.entries.empty() ? 0 : 1);
      if (k.level > 0) {
         MakeShadow(k.level, k.shadowSession);
      }
      SnapshotError e;
      RoamingVMCache *c = Open("", &e);
      EXPECT_EQ(e.type, k.type) << Str(e);
      EXPECT_EQ(c != nullptr, k.type == SNAPSHOT_ERROR_SUCCESS);
      if (c != nullptr) {
         EXPECT_EQ(c->sessionIndex, k.index);
         EXPECT_TRUE(Snapshot_IsSuccess(Snapshot_ValidateRoamingVMSessions(c)));
      }
      EXPECT_EQ(Warned("partially synchronized"), k.type == SNAPSHOT_ERROR_SYNCINPROGRESS);
      Snapshot_FreeRoamingVMCache(c);
   }
}

TEST_F(SnapshotRoamingTest, ConflictsAndLostSessions)
{
   MakeMaster(kOneDisk);
   AddSessions("roamingVM.session.0.id = \"1\"\nroamingVM.session.0.host = \"first\"\n"
               "roamingVM.session.1.host = \"second\"\n"
               "roamingVM.session.2.id = \"3\"\n"   // no host: dropped
               "roamingVM.session.3.host = \"" + Host() + "\"\n",
               4);
   RoamingVMConflict *list = nullptr;
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetConflicts(MCfg().c_str(), &list)));
   std::vector<std::string> hosts;
   for (RoamingVMConflict *n = list; n != nullptr; n = n->next) {
      hosts.push_back(n->hostName);
   }
   Snapshot_FreeConflicts(list);
   EXPECT_EQ(hosts, (std::vector<std::string>{"second", "first"}));

   // The entry without host disappears at the next write of the list.
   RoamingVMSessionList *l = RoamingVMReadSessionList(MCfg().c_str());
   ASSERT_NE(l, nullptr);
   EXPECT_EQ(l->count, 3);
   RoamingVMCache c = {};
   std::string mcfg = MCfg();
   c.masterConfig = const_cast<char *>(mcfg.c_str());
   ASSERT_TRUE(RoamingVMWriteSessionList(l, &c));
   RoamingVMFreeSessionList(l);
   EXPECT_EQ(Key(MCfg(), "roamingVM.session.count"), "3");
   EXPECT_EQ(Key(MCfg(), "roamingVM.session.2.host"), Host());
   EXPECT_EQ(Key(MCfg(), "roamingVM.session.3.host"), "<none>");

   // A session that left the master is lost to the cache that had it.
   oracle::Shell("rm -rf " + Q(master_) + "/*");
   MakeMaster(kOneDisk);
   RoamingVMCache *rc = Open();
   ASSERT_NE(rc, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(rc, 3, nullptr, nullptr)));
   EXPECT_TRUE(Snapshot_IsSuccess(Snapshot_ValidateRoamingVMSessions(rc)));
   SetKeys(MCfg(), {{"roamingVM.session.count", "0"}});
   EXPECT_EQ(Snapshot_ValidateRoamingVMSessions(rc).type, SNAPSHOT_ERROR_SESSIONLOST);
   Snapshot_FreeRoamingVMCache(rc);
}

// Discarding moves every session to the discarded list; deleting removes this machine's
// shadow directories of them and keeps another session's directory and entry.
TEST_F(SnapshotRoamingTest, DiscardedSessionsAndANewShadowDirectory)
{
   MakeMaster(kOneDisk);
   RoamingVMCache *c = Open();
   ASSERT_NE(c, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 3, nullptr, nullptr)));
   std::string mine = Key(SCfg(), "roamingVM.sessionID");
   Snapshot_FreeRoamingVMCache(c);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_DiscardAllSessions(MCfg().c_str())));
   EXPECT_EQ(Key(MCfg(), "roamingVM.session.count"), "<none>");
   EXPECT_EQ(Key(MCfg(), "roamingVM.discardedSession.count"), "1");
   EXPECT_EQ(Key(MCfg(), "roamingVM.discardedSession.0.id"), mine);
   EXPECT_EQ(Key(MCfg(), "roamingVM.discardedSession.0.cid"), kId);

   // An entry of another machine's session, whose directory here holds another id.
   MakeShadow(3, kSession, cache_ + "/" + kOtherIdDir);
   SetKeys(MCfg(), {{"roamingVM.discardedSession.count", "2"},
                    {"roamingVM.discardedSession.1.id", "someone else"},
                    {"roamingVM.discardedSession.1.cid", kOtherId}});
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_DeleteDiscardedSessions(MCfg().c_str())));
   EXPECT_FALSE(Exists(SDir()));
   EXPECT_TRUE(Exists(cache_ + "/" + kOtherIdDir + "/vm.kyrn"));
   EXPECT_EQ(Key(MCfg(), "roamingVM.discardedSession.count"), "1");
   EXPECT_EQ(Key(MCfg(), "roamingVM.discardedSession.0.id"), "someone else");

   // A cache conflict is left behind by starting in a new shadow directory.
   MakeShadow(3, kSession);
   SnapshotError e;
   EXPECT_EQ(Open("", &e), nullptr);
   EXPECT_EQ(e.type, SNAPSHOT_ERROR_CACHECONFLICT);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_ChangeShadowDirectory(MCfg().c_str())));
   char *dir = NULL;
   EXPECT_TRUE(RoamingVMCacheIdToDirName(Key(MCfg(), "roamingVM.cacheId").c_str(), &dir));
   EXPECT_NE(std::string(dir), kIdDir);
   free(dir);
   c = Open();
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(Snapshot_GetRawShadowLevel(c), 0u);
   Snapshot_FreeRoamingVMCache(c);
   EXPECT_TRUE(Exists(SCfg()));
}

TEST_F(SnapshotRoamingTest, LastFullSynchronisation)
{
   MakeMaster(kOneDisk);
   int64 secs = -1;
   char *text = (char *)"unset";
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetLastFullSynchTime(MCfg().c_str(), &secs, &text)));
   EXPECT_EQ(secs, 0);
   EXPECT_EQ(text, nullptr);
   SetKeys(MCfg(), {{"roamingVM.lastFullSynchTime", "1700000000"}});
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetLastFullSynchTime(MCfg().c_str(), &secs, &text)));
   EXPECT_EQ(secs, 1700000000);
   ASSERT_NE(text, nullptr);
   EXPECT_NE(std::string(text).find("2023"), std::string::npos) << text;
   free(text);
}

// A copy of a roaming VM loses every roaming key and cache entry; a shadow can switch
// roaming off in its master.
TEST_F(SnapshotRoamingTest, RemovingEntriesAndTheParentToggle)
{
   MakeMaster(kOneDisk);
   RoamingVMCache *c = Open();
   ASSERT_NE(c, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 3, nullptr, nullptr)));
   Snapshot_FreeRoamingVMCache(c);
   Snapshot_SetRoamingVMInParent(SCfg().c_str(), FALSE);
   EXPECT_EQ(Key(MCfg(), "roamingVM.enabled"), "FALSE");
   EXPECT_TRUE(Snapshot_RemoveRoamingVMEntries(SCfg().c_str()));
   std::string text = ReadFile(SCfg());
   EXPECT_EQ(text.find("roamingVM."), std::string::npos) << text;
   EXPECT_EQ(text.find("rcFileName"), std::string::npos);
   EXPECT_EQ(Key(SCfg(), "scsi0:0.fileName"), M("vm.vmdk"));
}

// The master on removable storage mounted at another path: the shadow is repaired to
// name the new path, and its disks follow.
TEST_F(SnapshotRoamingTest, MasterSeenAtANewPathIsRepaired)
{
   MakeMaster(kOneDisk);
   RoamingVMCache *c = Open();
   ASSERT_NE(c, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 4, nullptr, nullptr)));
   Snapshot_FreeRoamingVMCache(c);
   std::string stick = P("stick");
   ASSERT_EQ(mkdir(stick.c_str(), 0700), 0);
   int rc = InMountNamespace([&]() {
      if (mount(master_.c_str(), stick.c_str(), NULL, MS_BIND, NULL) != 0) {
         return 77;
      }
      std::string moved = stick + "/vm.kyrn";
      RoamingVMCache *m = Open(moved);
      if (m == nullptr) {
         return 1;
      }
      int r = 0;
      if (Snapshot_GetShadowLevel(m) != 1 || Snapshot_GetRawShadowLevel(m) != 4) {
         r = 2;
      } else if (!Snapshot_IsSuccess(Snapshot_SessionShadow(m, 0, nullptr, nullptr)) ||
                 Snapshot_GetShadowLevel(m) != 4) {
         r = 3;
      } else if (Key(SCfg(), "roamingVM.parent") != moved ||
                 Key(SCfg(), "scsi0:0.fileName") != stick + "/vm.vmdk" ||
                 Key(SCfg(), "roamingVM.oldParent") != "<none>") {
         r = 4;
      }
      Snapshot_FreeRoamingVMCache(m);
      return r;
   });
   if (rc == 77) {
      GTEST_SKIP() << "no bind mounts in a private mount namespace here";
   }
   EXPECT_EQ(rc, 0);
}

// Two hosts that open one master at the same moment: exactly one registers a session,
// every time.
TEST_F(SnapshotRoamingTest, TwoHostsOpeningAtOnceRegisterOnce)
{
   WriteFile(MCfg(), std::string("config.version = \"8\"\nroamingVM.enabled = \"TRUE\"\n") +
                        "roamingVM.cacheId = \"" + kId + "\"\n");
   const std::string base = ReadFile(MCfg());
   for (int round = 0; round < 12; round++) {
      SCOPED_TRACE(round);
      WriteFile(MCfg(), base);
      int go[2];
      ASSERT_EQ(pipe(go), 0);
      pid_t pids[2];
      for (int h = 0; h < 2; h++) {
         std::string host = h == 0 ? "hosta" : "hostb";
         std::string home = P("home" + host);
         pids[h] = fork();
         if (pids[h] == 0) {
            close(go[1]);
            if (unshare(CLONE_NEWUTS) != 0 || sethostname(host.c_str(), host.size()) != 0) {
               _exit(77);
            }
            oracle::Shell("rm -rf " + Q(home));
            UseHome(home);
            char b;
            if (read(go[0], &b, 1) != 0) { // the parent closes its end: both start
               _exit(98);
            }
            RoamingVMCache *c = NULL;
            SnapshotError e = Snapshot_InitRoamingVMCache(MCfg().c_str(), FALSE, &c);
            if (Snapshot_IsSuccess(e)) {
               e = Snapshot_SessionShadow(c, 3, nullptr, nullptr);
            }
            Snapshot_FreeRoamingVMCache(c);
            _exit(Snapshot_IsSuccess(e) ? 0 : e.type == SNAPSHOT_ERROR_SESSCONFLICT ? 1 : 2);
         }
      }
      close(go[0]);
      close(go[1]);
      int ok = 0, refused = 0, skipped = 0;
      for (pid_t p : pids) {
         int st = 0;
         waitpid(p, &st, 0);
         int code = WIFEXITED(st) ? WEXITSTATUS(st) : 99;
         ok += code == 0;
         refused += code == 1;
         skipped += code == 77;
      }
      if (skipped != 0) {
         GTEST_SKIP() << "no UTS namespace here";
      }
      EXPECT_EQ(ok, 1);
      EXPECT_EQ(refused, 1);
      EXPECT_EQ(Key(MCfg(), "roamingVM.session.count"), "1");
   }
}

// Starting a session removes what dead processes left in a master disk's lock; a live
// holder keeps its lock and the session is not started (nor left registered).
TEST_F(SnapshotRoamingTest, SessionWaitsForALiveDiskHolder)
{
   MakeMaster(kOneDisk);
   std::string disk = M("vm.vmdk");
   {
      Holder live([&]() {
         int err = 0;
         return FileLock_Lock(disk.c_str(), FALSE, 1000, &err) != NULL ? 0 : 1;
      });
      ASSERT_TRUE(live.Held());
      RoamingVMCache *c = Open();
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(Snapshot_SessionShadow(c, 3, nullptr, nullptr).type, SNAPSHOT_ERROR_SHADOWWRITE);
      EXPECT_EQ(Snapshot_GetRawShadowLevel(c), 2u);
      EXPECT_EQ(Key(MCfg(), "roamingVM.session.count"), "0");
      Snapshot_FreeRoamingVMCache(c);
      EXPECT_TRUE(Exists(disk + ".lck"));
   }
   // The holder is gone without unlocking: its member is stale now.
   pid_t pid = fork();
   if (pid == 0) {
      int err = 0;
      _exit(FileLock_Lock(disk.c_str(), FALSE, 1000, &err) != NULL ? 0 : 1);
   }
   int st = 0;
   waitpid(pid, &st, 0);
   ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
   RoamingVMCache *c = Open();
   ASSERT_NE(c, nullptr);
   SnapshotError e = Snapshot_SessionShadow(c, 3, nullptr, nullptr);
   EXPECT_TRUE(Snapshot_IsSuccess(e)) << Str(e);
   EXPECT_EQ(Key(MCfg(), "roamingVM.session.count"), "1");
   Snapshot_FreeRoamingVMCache(c);
}

// An encrypted master that this process cannot unlock shadows to level 1 and no further;
// once the caller hands over its keys one call goes from 1 to 4.
TEST_F(SnapshotRoamingTest, LockedMasterWaitsAtLevelOne)
{
   MakeMaster(kOneDisk);
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "roaming pass phrase"), 0);
   {
      Dictionary *d = Dictionary_Create();
      ASSERT_TRUE(Dictionary_Load(d, MCfg().c_str(), 0));
      // The roaming keys live in the clear part, as the roaming code writes them.
      Dict_SetBoolPlain(d, TRUE, "roamingVM.enabled");
      Dict_SetStringPlain(d, kId, "roamingVM.cacheId");
      ASSERT_TRUE(Dictionary_Rekey(d, ring));
      ASSERT_TRUE(Dictionary_WriteFileIO(d, MCfg().c_str()));
      Dictionary_Free(d);
   }
   ASSERT_TRUE(Dictionary_IsFileEncrypted(MCfg().c_str()));
   RoamingVMCache *c = Open();
   ASSERT_NE(c, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 4, nullptr, nullptr)));
   EXPECT_EQ(Snapshot_GetRawShadowLevel(c), 1u);
   EXPECT_EQ(Key(MCfg(), "roamingVM.session.count"), "<none>");
   EXPECT_TRUE(Dictionary_IsFileEncrypted(SCfg().c_str()));

   // The master moves while the VM is locked: the repair waits for the keys.
   Snapshot_FreeRoamingVMCache(c);
   std::string oldCfg = MCfg();
   std::string moved = P("moved");
   ASSERT_EQ(rename(master_.c_str(), moved.c_str()), 0);
   master_ = moved;
   c = Open();
   ASSERT_NE(c, nullptr);
   // Pointing the disks of a level-1 shadow needs the keys too.
   EXPECT_EQ(Snapshot_SessionShadow(c, 4, nullptr, nullptr).type, SNAPSHOT_ERROR_CRYPTO);
   EXPECT_EQ(Snapshot_GetRawShadowLevel(c), 1u);
   EXPECT_EQ(Key(SCfg(), "roamingVM.parent"), MCfg());
   EXPECT_EQ(Key(SCfg(), "roamingVM.oldParent"), oldCfg);

   // The caller's key-locator state learnt the keys by unlocking the master itself.
   KeyLocatorState *st = nullptr;
   ASSERT_TRUE(KeyLocator_AllocState(NULL, NULL, &st));
   KeyLocator_EnableKeyCache(st);
   Dictionary *d = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadAndUnlock(d, MCfg().c_str(), st, ring, 0));
   Dictionary_Free(d);
   SnapshotError e = UnlockRoamingVM(c, st, ring);
   EXPECT_TRUE(Snapshot_IsSuccess(e)) << Str(e);
   EXPECT_EQ(Key(SCfg(), "roamingVM.oldParent"), "<none>");
   e = Snapshot_SessionShadow(c, 4, nullptr, nullptr);
   EXPECT_TRUE(Snapshot_IsSuccess(e)) << Str(e);
   EXPECT_EQ(Snapshot_GetShadowLevel(c), 4u);
   EXPECT_EQ(Key(MCfg(), "roamingVM.session.count"), "1");
   EXPECT_TRUE(Exists(S("vm.change.vmdk")));
   Snapshot_FreeRoamingVMCache(c);
   KeyLocator_FreeState(st);
   KeySafeUserRing_Destroy(ring);
}

// A managed roaming VM: its policy file and key file go to the shadow, come back with
// the policy-file commit, and after shadowing the primed VM is the shadow with its
// resources still beside the master.
TEST_F(SnapshotRoamingTest, ManagedMasterPolicyFilesAndPriming)
{
   MakeMaster(kOneDisk);
   WriteFile(M("vm.vmpl"), "policy version 1\n");
   WriteFile(M("quv.dat"), "package keys\n");
   ASSERT_TRUE(Quv_UseVM(MCfg().c_str()));
   ASSERT_TRUE(Quv_IsManagedVM(NULL));
   RoamingVMCache *c = Open();
   ASSERT_NE(c, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 4, nullptr, nullptr)));
   EXPECT_EQ(ReadFile(S("vm.vmpl")), "policy version 1\n");
   EXPECT_EQ(ReadFile(S("quv.dat")), "package keys\n");
   char *primed = nullptr, *res = nullptr;
   ASSERT_TRUE(Quv_GetPrimedPath(QUV_PATH_CONFIG, &primed));
   EXPECT_EQ(std::string(primed), SCfg());
   ASSERT_TRUE(Quv_GetPrimedPath(QUV_PATH_RESOURCES, &res));
   EXPECT_EQ(std::string(res).rfind(master_, 0), 0u) << res;
   free(primed);
   free(res);
   Snapshot_FreeRoamingVMCache(c);

   WriteFile(S("vm.vmpl"), "policy version 2\n");
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionCommitPolicyFiles(SCfg().c_str())));
   EXPECT_EQ(ReadFile(M("vm.vmpl")), "policy version 2\n");
   EXPECT_EQ(ReadFile(M("quv.dat")), "package keys\n");
   // Not a roaming VM: nothing to do, and success.
   ASSERT_EQ(mkdir(P("plain").c_str(), 0700), 0);
   MakeVm(kOneDisk, "", "16M", P("plain"));
   EXPECT_TRUE(Snapshot_IsSuccess(Snapshot_SessionCommitPolicyFiles(P("plain/vm.kyrn").c_str())));
}

// The policy files go from the copy that was written to the other: the shadow's back to
// the master, the master's (written by a user interface, which primes the master) to the
// shadow, so that a later commit of the session keeps what the master was given.
TEST_F(SnapshotRoamingTest, PolicyFilesSyncFromTheWrittenCopy)
{
   MakeMaster(kOneDisk);
   WriteFile(M("vm.vmpl"), "policy version 1\n");
   WriteFile(M("quv.dat"), "package keys\n");
   ASSERT_TRUE(Quv_UseVM(MCfg().c_str()));
   RoamingVMCache *c = Open();
   ASSERT_NE(c, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 4, nullptr, nullptr)));
   Snapshot_FreeRoamingVMCache(c);

   WriteFile(M("vm.vmpl"), "policy version 2\n");
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionSyncPolicyFiles(MCfg().c_str())));
   EXPECT_EQ(ReadFile(S("vm.vmpl")), "policy version 2\n");
   EXPECT_EQ(ReadFile(M("vm.vmpl")), "policy version 2\n");
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionCommitPolicyFiles(MCfg().c_str())));
   EXPECT_EQ(ReadFile(M("vm.vmpl")), "policy version 2\n");

   WriteFile(S("vm.vmpl"), "policy version 3\n");
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionSyncPolicyFiles(SCfg().c_str())));
   EXPECT_EQ(ReadFile(M("vm.vmpl")), "policy version 3\n");
   EXPECT_EQ(ReadFile(M("quv.dat")), "package keys\n");

   ASSERT_EQ(mkdir(P("plain").c_str(), 0700), 0);
   MakeVm(kOneDisk, "", "16M", P("plain"));
   EXPECT_TRUE(Snapshot_IsSuccess(Snapshot_SessionSyncPolicyFiles(P("plain/vm.kyrn").c_str())));
}

} // namespace
