// Dictionary files: reading files and buffers (encodings, byte-order marks, bad lines)
// and writing them back with every untouched line as it was, without ever damaging the
// old file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dictionary.h"
#include "msg.h"

#include "dictTestUtil.h"

namespace {

std::string ReadFile(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   std::stringstream ss;
   ss << f.rdbuf();
   return ss.str();
}

void WriteFileBytes(const std::string &path, const std::string &bytes)
{
   std::ofstream f(path, std::ios::binary | std::ios::trunc);
   f << bytes;
}

std::string Text(Dictionary *d)
{
   char *buf;
   size_t size;
   EXPECT_TRUE(Dictionary_WriteToBuffer(d, TRUE, &buf, &size));
   std::string r(buf, size - 1);
   free(buf);
   return r;
}

std::vector<std::string> Entries(const std::string &dir)
{
   std::vector<std::string> names;
   DIR *d = opendir(dir.c_str());
   while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
         names.push_back(e->d_name);
      }
   }
   closedir(d);
   return names;
}

class DictionaryFile : public testing::Test {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/dictfileXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
   }
   void TearDown() override
   {
      std::string cmd = "rm -rf '" + dir + "'";
      ASSERT_EQ(system(cmd.c_str()), 0);
   }
   std::string Path(const char *name) const { return dir + "/" + name; }
   std::string dir;
};

const char kFixture[] =
   "# Configuration of a test machine\n"
   "#   kept by hand\n"
   "\n"
   "config.version = \"8\"\n"
   "virtualHW.version=\"4\"\n"
   "  memsize   =   256   # MB\n"
   "displayName = \"Test |22VM|22 |7C #1\"\n"
   "ethernet0.present = TRUE\n"
   "\t# an indented comment\n"
   "guestOS = \"other\"\t\n"
   "empty =\n"
   "\n"
   "scsi0:0.fileName = \"disk.vmdk\"";

TEST_F(DictionaryFile, RoundTripKeepsEveryLineThatWasNotSet)
{
   std::string path = Path("vm.kyrn");
   WriteFileBytes(path, kFixture);
   DictPtr d;
   ASSERT_TRUE(Dictionary_Load(d, path.c_str(), 0));
   EXPECT_EQ(Dictionary_GetNumEntries(d), 8);
   EXPECT_EQ(Str(Dict_GetString(d, NULL, "displayName")), "Test \"VM\" | #1");
   EXPECT_EQ(Dict_GetLong(d, 0, "MEMSIZE"), 256);
   EXPECT_TRUE(Dict_GetBool(d, FALSE, "ethernet0.present"));
   EXPECT_EQ(Str(Dict_GetString(d, NULL, "empty")), "");

   // Unchanged: the encoding line comes in after the leading comments, nothing else moves.
   const std::string header = "# Configuration of a test machine\n#   kept by hand\n";
   const std::string body = std::string(kFixture).substr(header.size()) + "\n";
   ASSERT_TRUE(Dictionary_Write(d, path.c_str()));
   EXPECT_EQ(ReadFile(path), header + ".encoding = \"UTF-8\"\n" + body);

   // Reading that back and writing it again changes nothing at all.
   DictPtr again;
   ASSERT_TRUE(Dictionary_Load(again, path.c_str(), 0));
   ASSERT_TRUE(Dictionary_Write(again, path.c_str()));
   EXPECT_EQ(ReadFile(path), header + ".encoding = \"UTF-8\"\n" + body);

   // A set rewrites exactly its own line; a new name is appended after one empty line.
   Dict_SetLong(again, 512, "memSize");
   Dict_SetString(again, "tab\there \"q\"", "annotation");
   ASSERT_TRUE(Dictionary_Write(again, path.c_str()));
   std::string want = header + ".encoding = \"UTF-8\"\n" + body;
   want.replace(want.find("  memsize   =   256   # MB"), 26, "memsize = \"512\"");
   want += "\nannotation = \"tab\there |22q|22\"\n";
   EXPECT_EQ(ReadFile(path), want);

   // Unsetting removes the line.
   DictPtr third;
   ASSERT_TRUE(Dictionary_Load(third, path.c_str(), 0));
   Dictionary_Unset(third, "guestos");
   ASSERT_TRUE(Dictionary_Write(third, path.c_str()));
   EXPECT_EQ(ReadFile(path).find("guestOS"), std::string::npos);
   EXPECT_NE(ReadFile(path).find("annotation"), std::string::npos);
}

TEST_F(DictionaryFile, StreamLineEndsAllReadAlike)
{
   const char *variants[] = {
      "a = \"1\"\nb = \"2\"\n",
      "a = \"1\"\r\nb = \"2\"\r\n",
      "a = \"1\"\rb = \"2\"\r",
      "a = \"1\"\nb = \"2\"",
   };
   for (const char *v : variants) {
      SCOPED_TRACE(testing::PrintToString(std::string(v)));
      std::string path = Path("ends");
      WriteFileBytes(path, v);
      DictPtr d;
      ASSERT_TRUE(Dictionary_Load(d, path.c_str(), 0));
      EXPECT_EQ(Text(d), ".encoding = \"UTF-8\"\na = \"1\"\nb = \"2\"\n");
   }
}

TEST_F(DictionaryFile, Latin1FileWithEncodingLine)
{
   std::string path = Path("latin1");
   // caf\xe9 and na\xefve in ISO-8859-1; the oracle for their UTF-8 form is iconv.
   WriteFileBytes(path, "# r\xe9sum\xe9\n.encoding = \"ISO-8859-1\"\nname = \"caf\xe9\"\n"
                        "other = \"na\xefve\"\n");
   FILE *p = popen("printf 'caf\\351' | iconv -f ISO-8859-1 -t UTF-8", "r");
   ASSERT_NE(p, nullptr);
   char oracle[32] = "";
   size_t n = fread(oracle, 1, sizeof oracle - 1, p);
   pclose(p);
   oracle[n] = '\0';

   DictPtr d;
   ASSERT_TRUE(Dictionary_Load(d, path.c_str(), 0));
   EXPECT_EQ(Dictionary_GetEncoding(d), 8);
   EXPECT_EQ(Str(Dict_GetString(d, NULL, "name")), oracle);

   // Written back in its own encoding; a value that fits stays in it.
   Dict_SetString(d, "\xc3\xbc", "name");
   ASSERT_TRUE(Dictionary_Write(d, path.c_str()));
   EXPECT_EQ(ReadFile(path), "# r\xe9sum\xe9\n.encoding = \"ISO-8859-1\"\nname = \"\xfc\"\n"
                             "other = \"na\xefve\"\n");

   // A value that does not fit switches the file to UTF-8 and rewrites every value.
   Dict_SetString(d, "\xe2\x82\xac", "name");
   ASSERT_TRUE(Dictionary_Write(d, path.c_str()));
   EXPECT_EQ(ReadFile(path), "# r\xe9sum\xe9\n.encoding = \"UTF-8\"\nname = \"\xe2\x82\xac\"\n"
                             "other = \"na\xc3\xafve\"\n");
   EXPECT_EQ(Dictionary_GetEncoding(d), 0);
   DictPtr back;
   ASSERT_TRUE(Dictionary_Load(back, path.c_str(), 0));
   EXPECT_EQ(Str(Dict_GetString(back, NULL, "other")), "na\xc3\xafve");
}

TEST_F(DictionaryFile, EncodingSettledAtTheEnd)
{
   std::string path = Path("bom");
   // A byte-order mark makes UTF-8 the first choice whatever the default.
   WriteFileBytes(path, "\xEF\xBB\xBF" "a = \"\xc3\xa9\"\n");
   DictPtr d;
   ASSERT_TRUE(Dictionary_LoadWithEncoding(d, path.c_str(), 0, 8));
   EXPECT_EQ(Dictionary_GetEncoding(d), 0);
   EXPECT_EQ(Str(Dict_GetString(d, NULL, "a")), "\xc3\xa9");
   EXPECT_EQ(Text(d), ".encoding = \"UTF-8\"\na = \"\xc3\xa9\"\n");  // no mark written

   // Without the mark the same bytes are read in the default encoding.
   WriteFileBytes(path, "a = \"\xc3\xa9\"\n");
   ASSERT_TRUE(Dictionary_LoadWithEncoding(d, path.c_str(), 0, 8));
   EXPECT_EQ(Str(Dict_GetString(d, NULL, "a")), "\xc3\x83\xc2\xa9");

   // An encoding line after values converts the values read before it.
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d, "a = \"\xe9\"\n.encoding = \"latin1\"\n", 0, FALSE));
   EXPECT_EQ(Str(Dict_GetString(d, NULL, "a")), "\xc3\xa9");
}

TEST_F(DictionaryFile, InvalidBytesAreRefusedNotKept)
{
   MsgCapture capture;
   DictPtr d;
   // Declared UTF-8: the bad line stops the load; what came before it stays.
   EXPECT_FALSE(Dictionary_LoadFromBuffer(
      d, ".encoding = \"UTF-8\"\ngood = \"1\"\nbad = \"\xff\"\nlater = \"2\"\n", 0, FALSE));
   EXPECT_TRUE(Dictionary_IsDefined(d, "good"));
   EXPECT_FALSE(Dictionary_IsDefined(d, "bad"));
   EXPECT_FALSE(Dictionary_IsDefined(d, "later"));
   EXPECT_EQ(MsgCapture::Pending(),
             std::vector<std::string>{ "msg.dictionary.badEncodedInputNoFile" });

   // Undeclared and not decodable in the default: nothing of the file is kept.
   DictPtr e;
   Dict_SetString(e, "kept", "before");
   EXPECT_FALSE(Dictionary_LoadFromBufferWithEncoding(e, "x = \"\xc3\x28\"\n# c\n", 0, TRUE,
                                                      0));
   EXPECT_FALSE(Dictionary_IsDefined(e, "x"));
   EXPECT_EQ(Str(Dict_GetString(e, NULL, "before")), "kept");
   EXPECT_EQ(Text(e).find("# c"), std::string::npos);
   EXPECT_EQ(MsgCapture::Pending(),
             (std::vector<std::string>{ "msg.dictionary.badEncodedInputNoFile",
                                        "msg.dictionary.badDefaultEncodingNoFile" }));

   // The same encoding named twice is no conflict.
   EXPECT_TRUE(Dictionary_LoadFromBuffer(
      d, ".encoding = \"UTF-8\"\npreferences.ENCODING = \"utf8\"\n", 0, FALSE));
}

TEST_F(DictionaryFile, BadLinesGiveTheirResults)
{
   struct Case {
      const char *text;
      bool ok;
      std::vector<const char *> defined;
      std::vector<const char *> absent;
      std::vector<std::string> messages;
   };
   const Case cases[] = {
      // A duplicate fails the load but reading goes on; the first definition wins.
      { "a = \"1\"\nA = \"2\"\nb = \"3\"\na = \"4\"\n", false, { "a", "b" }, {},
        { "msg.dictionary.alreadyDefinedNoFile", "msg.dictionary.alreadyDefinedNoFile" } },
      // Syntax errors stop at once.
      { "a = \"1\"\nb = \"open\nc = \"3\"\n", false, { "a" }, { "b", "c" },
        { "msg.dictionary.read.syntaxErrorNoFile" } },
      { "a = \"1\"\njust words\nc = \"3\"\n", false, { "a" }, { "c" },
        { "msg.dictionary.read.syntaxErrorNoFile" } },
      { "a = \"1\"\n= \"x\"\n", false, { "a" }, {},
        { "msg.dictionary.read.syntaxErrorNoFile" } },
      { "a = \"1\" tail\n", false, {}, { "a" }, { "msg.dictionary.read.syntaxErrorNoFile" } },
      // Unknown metavariables are dropped; truncated last lines read normally.
      { ".unknown = \"x\"\nlast = \"1\"", true, { "last" }, { ".unknown" }, {} },
      { "  \t\n\t# x\n", true, {}, {}, {} },
      { ".encoding = \"no-such-set\"\n", false, {}, {},
        { "msg.dictionary.unknownEncodingNoFile" } },
      { ".encoding = \"UTF-8\"\nconfig.encoding = \"ISO-8859-1\"\n", false, {}, {},
        { "msg.dictionary.hasEncodingNoFile" } },
      { ".encoding = \"UTF-8\"\nbad = \"\xff\"\n", false, {}, { "bad" },
        { "msg.dictionary.badEncodedInputNoFile" } },
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      MsgCapture capture;
      DictPtr d;
      EXPECT_EQ(Dictionary_LoadFromBuffer(d, c.text, 0, FALSE), c.ok);
      EXPECT_EQ(MsgCapture::Pending(), c.messages);
      for (const char *n : c.defined) {
         EXPECT_TRUE(Dictionary_IsDefined(d, n)) << n;
      }
      for (const char *n : c.absent) {
         EXPECT_FALSE(Dictionary_IsDefined(d, n)) << n;
      }
   }

   // The duplicate stays in the file as a plain line.
   DictPtr d;
   EXPECT_FALSE(Dictionary_LoadFromBuffer(d, "a = \"1\"\nA = \"2\"\n", 0, FALSE));
   EXPECT_EQ(Str(Dict_GetString(d, NULL, "a")), "1");
   Dict_SetString(d, "9", "a");
   EXPECT_EQ(Text(d), ".encoding = \"UTF-8\"\na = \"9\"\nA = \"2\"\n");
}

TEST_F(DictionaryFile, BufferTextReadsBackTheSameOnceWritten)
{
   const struct { const char *text, *value; } cases[] = {
      { "a =\r", "" },              // a CR LF cut after its CR
      { "a = x\r\r", "x\r" },        // a CR left in the value
      { "a = \"x\ry\"\n", "x\ry" },   // a lone CR inside a buffer line
      { "a = x|00\xf6\n", "x" },     // an escaped NUL ends the value
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
      DictPtr d, back;
      ASSERT_TRUE(Dictionary_LoadFromBuffer(d, c.text, 0, FALSE));
      EXPECT_STREQ(Dictionary_GetAsString(d, "a"), c.value);
      std::string text = Text(d);
      ASSERT_TRUE(Dictionary_LoadFromBuffer(back, text.c_str(), 0, FALSE)) << text;
      EXPECT_STREQ(Dictionary_GetAsString(back, "a"), c.value);
      // The same holds for the file: it is read from a stream, where a CR ends a line.
      std::string path = Path("cr");
      ASSERT_TRUE(Dictionary_Write(d, path.c_str()));
      ASSERT_TRUE(Dictionary_Load(back, path.c_str(), 0));
      EXPECT_STREQ(Dictionary_GetAsString(back, "a"), c.value);
   }
}

TEST_F(DictionaryFile, OverlongLinesAreReadWhole)
{
   std::string value(1 << 20, 'v');
   value[12345] = '|';
   value[value.size() - 3] = '|';
   std::string path = Path("long");
   WriteFileBytes(path, "big = \"" + value + "7C\"\n");
   DictPtr d;
   ASSERT_TRUE(Dictionary_Load(d, path.c_str(), 0));
   std::string got = Str(Dict_GetString(d, NULL, "big"));
   // "|vv" is no escape and stays; the "|vv7C" at the end is "|vv7C" too.
   EXPECT_EQ(got.size(), value.size() + 2);
   EXPECT_EQ(got.substr(12340, 8), "vvvvv|vv");
   EXPECT_EQ(got.substr(got.size() - 6), "v|vv7C");
}

TEST_F(DictionaryFile, LoadFailuresBeforeReadingLeaveTheDictionaryAlone)
{
   MsgCapture capture;
   DictPtr d;
   Dict_SetString(d, "v", "keep");
   EXPECT_FALSE(Dictionary_Load(d, Path("missing").c_str(), 0));
   EXPECT_FALSE(Dictionary_Load(d, dir.c_str(), 0));
   EXPECT_EQ(MsgCapture::Pending(),
             (std::vector<std::string>{ "msg.dictionary.load.statFailed",
                                        "msg.dictionary.load.isDirectory" }));
   std::string dup = Path("dup");
   WriteFileBytes(dup, "x = \"1\"\n\nX = \"2\"\n");
   DictPtr withDup;
   EXPECT_FALSE(Dictionary_Load(withDup, dup.c_str(), 0));
   ASSERT_NE(Msg_GetMessageList(), nullptr);
   EXPECT_STREQ(Msg_GetMessageList()->id, "msg.dictionary.alreadyDefined");
   EXPECT_NE(strstr(Msg_GetMessages(), " line 3: Variable \"X\""), nullptr) << Msg_GetMessages();
   Msg_Reset(FALSE);
   EXPECT_EQ(Str(Dict_GetString(d, NULL, "keep")), "v");

   std::string path = Path("append");
   WriteFileBytes(path, "more = \"1\"\n");
   ASSERT_TRUE(Dictionary_Append(d, path.c_str(), 2));
   EXPECT_EQ(Str(Dict_GetString(d, NULL, "keep")), "v");
   EXPECT_EQ(Dict_GetLong(d, 0, "more"), 1);
   // Entries loaded at another level than 0 keep their lines but are no file entries
   // of their own when they have none.
   EXPECT_EQ(Text(d), ".encoding = \"UTF-8\"\nmore = \"1\"\n\nkeep = \"v\"\n");
}

// What is not a regular file, or is larger than a configuration file can be, is refused
// before anything is read or cleared, without waiting on it.
TEST_F(DictionaryFile, OnlyRegularFilesOfBoundedSizeAreRead)
{
   std::string fifo = Path("x.kyrn");
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   std::string zero = Path("zero.kyrn");
   ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
   std::string big = Path("big.kyrn");
   // The largest file read: one long comment and a pair; one byte more is too large.
   std::string fits = "a = \"1\"\n#" + std::string(DICTIONARY_MAX_FILE_BYTES - 10, 'c') + "\n";
   ASSERT_EQ(fits.size(), (size_t)DICTIONARY_MAX_FILE_BYTES);
   WriteFileBytes(Path("fits.kyrn"), fits);
   WriteFileBytes(big, fits + "\n");
   const struct {
      std::string path;
      const char *id;
   } cases[] = {
      { fifo, "msg.dictionary.load.notRegular" },
      { zero, "msg.dictionary.load.notRegular" },
      { big, "msg.dictionary.load.tooLarge" },
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.path);
      // In a child with an alarm: a load that waited would otherwise hold the test.
      pid_t pid = fork();
      if (pid == 0) {
         alarm(10);
         MsgCapture capture;
         Dictionary *d = Dictionary_Create();
         Dict_SetString(d, "v", "keep");
         bool loaded = Dictionary_Load(d, c.path.c_str(), 0);
         std::vector<std::string> pending = MsgCapture::Pending();
         char *kept = Dict_GetString(d, NULL, "keep");
         bool ok = !loaded && pending == std::vector<std::string>{ c.id } && kept != NULL &&
                   strcmp(kept, "v") == 0;
         _exit(ok ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   }
   // The largest file read is read.
   DictPtr d;
   ASSERT_TRUE(Dictionary_Load(d, Path("fits.kyrn").c_str(), 0));
   EXPECT_EQ(Dict_GetLong(d, 0, "a"), 1);
}

// The load in two halves (the read on another thread, the checks and the parse on this
// one) ends as the load does, with the same messages, and the read leaves none of its own.
TEST_F(DictionaryFile, ReadOnAnotherThreadEndsAsTheLoadDoes)
{
   std::string good = Path("good.kyrn");
   WriteFileBytes(good, "\xEF\xBB\xBF" "a = \"1\"\nb = \"x\"\n");
   std::string twice = Path("twice.kyrn");
   WriteFileBytes(twice, "a = \"1\"\na = \"2\"\n");
   std::string fifo = Path("f.kyrn");
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   std::string big = Path("huge.kyrn");
   WriteFileBytes(big, std::string(DICTIONARY_MAX_FILE_BYTES + 1, '#'));
   std::string dir = Path("adir");
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   const std::string missing = Path("none/missing.kyrn");
   for (const std::string &path : {good, twice, fifo, big, dir, missing}) {
      SCOPED_TRACE(path);
      MsgCapture capture;
      DictPtr whole;
      bool loaded = Dictionary_Load(whole, path.c_str(), 0);
      std::vector<std::string> said = MsgCapture::Pending();
      Msg_Reset(FALSE);

      DictionaryFileBytes *bytes = nullptr;
      std::thread([&] { bytes = Dictionary_ReadFileBytes(path.c_str()); }).join();
      EXPECT_TRUE(MsgCapture::Pending().empty());
      EXPECT_EQ(Dictionary_FileBytesStatError(bytes) != 0, path == missing);
      DictPtr halves;
      EXPECT_EQ(Dictionary_LoadFileBytes(halves, bytes, 0), loaded);
      EXPECT_EQ(MsgCapture::Pending(), said);
      EXPECT_EQ(Text(halves), Text(whole));
      Msg_Reset(FALSE);
      EXPECT_EQ(Dictionary_CheckFileBytes(bytes), Dictionary_CheckFile(path.c_str()) != 0);
      Msg_Reset(FALSE);
      Dictionary_FreeFileBytes(bytes);
   }
}

// A writer killed part-way leaves a temporary no more open than the file, and the next
// write removes it; a temporary another writer still works on stays.
TEST_F(DictionaryFile, KilledWritesLeaveNoReadableTemporaryBehind)
{
   std::string path = Path("preferences");
   WriteFileBytes(path, "a = \"1\"\n");
   ASSERT_EQ(chmod(path.c_str(), 0600), 0);
   auto temporaries = [&] {
      std::vector<std::string> t;
      for (const std::string &n : Entries(dir)) {
         if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) {
            t.push_back(n);
         }
      }
      return t;
   };
   std::string big(256 * 1024, 'x');
   int left = 0;
   for (int round = 0; round < 12; round++) {
      pid_t pid = fork();
      if (pid == 0) {
         umask(0);
         Dictionary *d = Dictionary_Create();
         Dictionary_Load(d, path.c_str(), 0);
         for (int i = 0;; i++) {
            Dict_SetString(d, (big + std::to_string(i)).c_str(), "v%d", i % 8);
            Dictionary_Write(d, path.c_str());
         }
      }
      ASSERT_GT(pid, 0) << "fork failed";   // a kill of -1 would reach every process
      // Killed once a temporary of its exists, at a point of the write that varies.
      for (int i = 0; i < 20000 && temporaries().empty(); i++) {
         usleep(100);
      }
      usleep(round * 700);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      for (const std::string &n : temporaries()) {
         struct stat st;
         ASSERT_EQ(stat(Path(n.c_str()).c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 077, 0u) << n << " " << std::oct << st.st_mode;
         left++;
      }
   }
   // A temporary of a writer at work: the name and its lock, as a writer holds them.
   std::string busy = Path(".preferences.0badf00d.tmp");
   int fd = open(busy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(flock(fd, LOCK_EX), 0);
   DictPtr d;
   ASSERT_TRUE(Dictionary_Load(d, path.c_str(), 0));
   Dict_SetString(d, "after", "b");
   ASSERT_TRUE(Dictionary_Write(d, path.c_str()));
   EXPECT_EQ(temporaries(), std::vector<std::string>{ ".preferences.0badf00d.tmp" })
      << left << " left by the killed writers";
   close(fd);
   unlink(busy.c_str());
   struct stat st;
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0600u);
   DictPtr back;
   ASSERT_TRUE(Dictionary_Load(back, path.c_str(), 0));
   EXPECT_EQ(Str(Dict_GetString(back, NULL, "b")), "after");
}

TEST_F(DictionaryFile, WriteKeepsPermissionsAndLinks)
{
   std::string path = Path("perm");
   WriteFileBytes(path, "a = \"1\"\n");
   ASSERT_EQ(chmod(path.c_str(), 0640), 0);
   std::string link = Path("link");
   ASSERT_EQ(symlink("perm", link.c_str()), 0);

   DictPtr d;
   ASSERT_TRUE(Dictionary_Load(d, link.c_str(), 0));
   Dict_SetLong(d, 2, "a");
   ASSERT_TRUE(Dictionary_Write(d, link.c_str()));
   struct stat st;
   ASSERT_EQ(lstat(link.c_str(), &st), 0);
   EXPECT_TRUE(S_ISLNK(st.st_mode));
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0640u);
   EXPECT_EQ(ReadFile(path), ".encoding = \"UTF-8\"\na = \"2\"\n");
   Dict_SetLong(d, 3, "a");
   ASSERT_TRUE(Dictionary_WriteFileIO(d, link.c_str()));
   EXPECT_EQ(ReadFile(path), ".encoding = \"UTF-8\"\na = \"3\"\n");
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0640u);
   // Nothing but the file and the link is left behind.
   EXPECT_EQ(Entries(dir).size(), 2u);

   // A new file gets the mode any new file gets.
   mode_t old = umask(022);
   ASSERT_TRUE(Dictionary_Write(d, Path("new").c_str()));
   umask(old);
   ASSERT_EQ(stat(Path("new").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0644u);

   ASSERT_TRUE(Dictionary_MakeExecutable(Path("new").c_str()));
   ASSERT_EQ(stat(Path("new").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(DictionaryFile, HeaderLines)
{
   const char *lines[] = { "# one", "# two", NULL };
   DictPtr d;
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d, "a = \"1\"\n", 0, FALSE));
   Dictionary_AddHeaderLines(d, lines);
   Dictionary_AddHeaderLines(d, lines);  // already there: no second copy
   EXPECT_EQ(Text(d), "# one\n# two\n.encoding = \"UTF-8\"\na = \"1\"\n");
   EXPECT_TRUE(Dictionary_AddExecutableHeader(d, "/usr/bin/kyrn"));
   EXPECT_FALSE(Dictionary_AddExecutableHeader(d, "/usr/bin/kyrn"));
   EXPECT_EQ(Text(d), "#!/usr/bin/kyrn\n# one\n# two\n.encoding = \"UTF-8\"\na = \"1\"\n");
}

/*
 * Runs body in a child with a private mount namespace; the child's exit status is the
 * result (0 pass, 77 the machine refused the namespace).
 */
int InPrivateMounts(const std::function<int()> &body)
{
   pid_t pid = fork();
   if (pid == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
         _exit(77);
      }
      _exit(body());
   }
   int status = 0;
   waitpid(pid, &status, 0);
   return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(DictionaryFile, AFailedWriteLeavesTheOldFileIntact)
{
   const std::string mnt = dir;
   int r = InPrivateMounts([&]() -> int {
      if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
         return 77;
      }
      const std::string path = mnt + "/vm.kyrn";
      const std::string old = ".encoding = \"UTF-8\"\nold = \"contents\"\n";
      WriteFileBytes(path, old);
      // Fill the file system up to a few pages.
      WriteFileBytes(mnt + "/filler", std::string(52 * 1024, 'f'));

      Dictionary *d = Dictionary_Create();
      if (!Dictionary_Load(d, path.c_str(), 0)) {
         return 1;
      }
      Dict_SetString(d, std::string(100 * 1024, 'x').c_str(), "big");
      if (Dictionary_Write(d, path.c_str())) {
         return 2;  // the write cannot fit
      }
      if (ReadFile(path) != old || Entries(mnt).size() != 2) {
         return 3;  // damaged, or a temporary file left behind
      }
      if (Msg_GetMessageList() == NULL ||
          strcmp(Msg_GetMessageList()->id, "msg.dictionary.write") != 0) {
         return 6;
      }
      Msg_Reset(FALSE);
      // The same through the file layer.
      if (Dictionary_WriteFileIO(d, path.c_str()) || ReadFile(path) != old ||
          Entries(mnt).size() != 2) {
         return 8;
      }
      Msg_Reset(FALSE);
      // Read-only: the new file cannot even be made.
      if (mount(NULL, mnt.c_str(), NULL, MS_REMOUNT | MS_RDONLY, NULL) != 0) {
         return 4;
      }
      Dictionary_Unset(d, "big");
      Dict_SetString(d, "small", "new");
      if (Dictionary_Write(d, path.c_str()) || ReadFile(path) != old) {
         return 5;
      }
      if (Msg_GetMessageList() == NULL ||
          strcmp(Msg_GetMessageList()->id, "msg.dictionary.open") != 0) {
         return 7;
      }
      Dictionary_Free(d);
      return 0;
   });
   if (r == 77) {
      GTEST_SKIP() << "private mount namespace with tmpfs refused here";
   }
   EXPECT_EQ(r, 0);
}

TEST_F(DictionaryFile, StandardInput)
{
   std::string path = Path("in");
   WriteFileBytes(path, "\xEF\xBB\xBFx = \"1\"\n");
   pid_t pid = fork();
   if (pid == 0) {
      int fd = open(path.c_str(), O_RDONLY);
      dup2(fd, 0);
      Dictionary *d = Dictionary_Create();
      // No mark is looked for on standard input: the bytes are part of the name.
      bool ok = Dictionary_Load(d, "-", 0) && !Dictionary_IsDefined(d, "x") &&
                Dictionary_IsDefined(d, "\xEF\xBB\xBFx");
      Dictionary_Free(d);
      _exit(ok ? 0 : 1);
   }
   int status;
   waitpid(pid, &status, 0);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
