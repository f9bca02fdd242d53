// The Run keys and the registry-value scan: what is listed, disabled copies, delayed start,
// moves and deletes, on hives built from .reg text.
#include "tools/startup/talvoStartupItemsRegistry.h"

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/text.h"
#include "startup_support.h"

namespace nimbrel {
namespace {

using S = TtalvoStartupItemStatus;
using A = TtalvoStartupItemAllowedAction;
using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;

// Where the 32-bit program's HKLM Run key lies on a 64-bit machine.
constexpr const char* kLMRun = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run";
// No Wow6432Node here, unlike kLMRun: the user's Run key is stored at the path by which the
// program names it.
constexpr const char* kCURun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Lies under HKEY_CURRENT_USER, also for entries whose live value is in HKEY_LOCAL_MACHINE.
constexpr const char* kConfig = "software\\talvo\\Corvane\\Startup Manager\\Configuration\\";
// The copy's path is the fixed prefix, then the root's name, then the unchanged key path. Entries
// of the same key in different roots therefore never share a copy.
const std::string kDisabledCURun =
    std::string(kConfig) + "Disabled\\Registry\\HKEY_CURRENT_USER\\" + kCURun;

// Provides one program and two plain files. gone.exe, which a test refers to, is not created, so
// that a missing file can be told from one that is no program.
class RegistrySourcesTest : public test::StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    program("C:\\Tools\\app.exe");
    file("C:\\Tools\\helper.exe");
    file("C:\\Tools\\notes.txt");
  }
};

TEST_F(RegistrySourcesTest, RunKeysListTheirStringValues) {
  // Nine values stand in the first key and three are listed. Empty has no text and Number is no
  // string. talvoDelayModule, CVNRequiresRestart, DllDirectory and BootEventQueryFailed are
  // skipped although they hold text.
  reg(R"([HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\Run]
"App"="\"C:\\Tools\\app.exe\" -min"
"Gone"="C:\\Tools\\gone.exe /x"
"Notes"="C:\\Tools\\notes.txt"
"Empty"=""
"Number"=dword:00000001
"talvoDelayModule"="C:\\Tools\\tarrowin.exe"
"CVNRequiresRestart"="1"
"DllDirectory"="C:\\Tools"
"BootEventQueryFailed"="x"

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Run]
"SixtyFourBit"="C:\\Tools\\helper.exe"

[HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\RunOnceEx\0001]
"Step"="C:\\Tools\\helper.exe"

[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run]
"App"="C:\\Tools\\app.exe -min"
)");
  // The process path is in capitals while the registry has "app.exe"; the entry must still count
  // as running.
  running("C:\\Tools\\APP.EXE", 4242);
  test::Items lm = scan(TtalvoStartupItemLMRun::Class());
  ASSERT_EQ(lm.size(), 3u);  // App, Gone, Notes: the rest is skipped, the 64-bit key unseen
  // The flags vary independently. gone.exe is invalid yet may be started, and notes.txt exists but
  // may not, so a test of the file's existence alone would not give these results.
  struct Expect {
    const char* name;
    const char* file;
    const char* params;
    bool invalid, running, canStart;
  };
  for (const Expect& e : {Expect{"app.exe", "C:\\Tools\\app.exe", "-min", false, true, true},
                          Expect{"gone.exe", "C:\\Tools\\gone.exe", "/x", true, false, true},
                          Expect{"notes.txt", "C:\\Tools\\notes.txt", "", false, false, false}}) {
    // find looks the entry up by its file name, not by the name of its registry value, so the
    // table holds "app.exe" and not "App".
    TtalvoStartupItemBase* item = find(lm, e.name);
    ASSERT_NE(item, nullptr) << e.name;
    EXPECT_EQ(item->FileName(), e.file);
    EXPECT_EQ(item->Params(), e.params);
    EXPECT_EQ(item->Has(S::isInvalid), e.invalid) << e.name;
    EXPECT_EQ(item->Has(S::isRunning), e.running) << e.name;
    EXPECT_EQ(item->Allows(A::aaStart), e.canStart) << e.name;
    EXPECT_TRUE(item->Allows(A::aaMove));
    EXPECT_EQ(item->ReferenceType(), TStartupReferenceType::stRefLMRun);
    // The reference gives the key as a 32-bit program names it, although the value lies under
    // Wow6432Node.
    EXPECT_EQ(item->GetReference(),
              "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    EXPECT_EQ(item->IDHash().size(), 32u);
  }
  // RunOnceEx lists only values directly under its key.
  EXPECT_TRUE(scan(TtalvoStartupItemLMRunOnceEx::Class()).empty());

  // The same value name in both roots: two entries of two classes.
  test::Items cu = scan(TtalvoStartupItemCURun::Class());
  ASSERT_EQ(cu.size(), 1u);
  EXPECT_EQ(cu[0]->GetSourceName(), "HKCU: Run");
  EXPECT_EQ(cu[0]->ReferenceType(), TStartupReferenceType::stRefCURun);
  // The name of the registry value is kept apart from the file name. Moves and deletes need it to
  // address the value.
  EXPECT_EQ(dynamic_cast<TtalvoStartupItemRegistry&>(*cu[0]).RegProperName(), "App");

  // Another computer cannot be reached.
  EXPECT_TRUE(scan(TtalvoStartupItemLMRun::Class(), "\\\\FILESERVER").empty());
  // A scan without a callback does nothing.
  TtalvoStartupItemLMRun::Class()->Scan({}, "");
}

// The expected results are not all written out. The same value is read again through
// TtalvoRegistry and parsed by TtalvoFileSummary, so the scan is held to the result of an ordinary
// string read.
TEST_F(RegistrySourcesTest, AValueIsReadAsTheRegistryReadsItsString) {
  // Longer than a first read's buffer, not ASCII, text after a NUL, an odd byte count, blanks
  // around it: each entry is what the value's string, read through the registry, gives.
  const std::string longParams(700, 'x');
  // The raw string is interrupted to insert the 700 characters; the quote that ends this value
  // opens the second part. In UTF-16 the parameters alone take 1400 bytes.
  reg(R"([HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run]
"Long"="C:\\Tools\\app.exe /data )" +
      longParams + R"("
"Cyrillic"="C:\\Tools\\Программа.exe -тихо"
"Nul"=hex(1):43,00,3a,00,5c,00,61,00,2e,00,65,00,78,00,65,00,00,00,2d,00,78,00,00,00
"Odd"=hex(1):43,00,3a,00,5c,00,62,00,2e,00,65,00,78,00,65,00,20
"Padded"="   C:\\Tools\\app.exe -min   "
"Expand"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,25,00,\
  5c,00,63,00,2e,00,65,00,78,00,65,00,00,00
)");
  test::Items items = scan(TtalvoStartupItemCURun::Class());
  // Most of these files do not exist, yet each value is listed: a missing file makes an entry
  // invalid, it does not hide it.
  ASSERT_EQ(items.size(), 6u);
  // Opened for reading under the user's root, this key serves as the independent second reader for
  // the loop below.
  TtalvoRegistry key(KEY_READ, false);
  key.SetRootKey(HKEY_CURRENT_USER);
  ASSERT_TRUE(key.OpenKeyReadOnly(kCURun));
  for (const auto& item : items) {
    const std::string& name = dynamic_cast<TtalvoStartupItemRegistry&>(*item).RegProperName();
    // Names the value in a failure message, since the expectations in the loop look alike for all
    // six.
    SCOPED_TRACE(name);
    TtalvoFileSummary expected;
    expected.SetFullCommandLine(key.ReadString(name));
    EXPECT_EQ(item->FileName(), expected.FileName());
    EXPECT_EQ(item->Params(), expected.FileParams());
  }
  // Looks up by value name, because several entries share the file app.exe. The pointer belongs to
  // items, and is null when no value has that name.
  auto byValue = [&](const std::string& name) -> const TtalvoStartupItemBase* {
    for (const auto& item : items)
      if (dynamic_cast<TtalvoStartupItemRegistry&>(*item).RegProperName() == name)
        return item.get();
    return nullptr;
  };
  ASSERT_NE(byValue("Long"), nullptr);
  // The length must survive in full: all 700 characters after "/data ", with nothing cut at a
  // buffer's end.
  EXPECT_EQ(byValue("Long")->Params(), "/data " + longParams);
  EXPECT_EQ(byValue("Cyrillic")->FileName(), "C:\\Tools\\Программа.exe");
  EXPECT_EQ(byValue("Nul")->FileName(), "C:\\a.exe");  // up to the NUL
  EXPECT_EQ(byValue("Padded")->Params(), "-min");
}

// On 32-bit Windows there is no redirection, so the plain key is the one to read. The 64-bit case
// above leaves values in this same key unseen.
TEST_F(RegistrySourcesTest, ThirtyTwoBitWindowsReadsThePlainKeys) {
  makeXp();
  reg(R"([HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Run]
"Helper"="C:\\Tools\\helper.exe"
)");
  test::Items lm = scan(TtalvoStartupItemLMRun::Class());
  ASSERT_EQ(lm.size(), 1u);
  EXPECT_EQ(lm[0]->FileName(), "C:\\Tools\\helper.exe");
}

TEST_F(RegistrySourcesTest, WithoutWriteAccessToTheMachineKeyNothingLiveIsListed) {
  reg(R"([HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run]
"App"="C:\\Tools\\app.exe"

[HKEY_CURRENT_USER\software\talvo\Corvane\Startup Manager\Configuration\Disabled\Registry\HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run]
"Old"="C:\\Tools\\helper.exe"
)");
  // Taken away after the hives are filled and before the scan. Even the user's own Run key is then
  // not listed, though the disabled copies still are.
  setAdmin(false);
  test::Items cu = scan(TtalvoStartupItemCURun::Class());
  ASSERT_EQ(cu.size(), 1u);  // only the disabled copy
  EXPECT_EQ(cu[0]->ProperFileName(), "helper.exe");
  EXPECT_TRUE(cu[0]->Has(S::isDisabled));
}

// The value is moved as raw type and bytes. The parsed command is expanded and trimmed, so writing
// that back would lose the variable and the blanks at the end.
TEST_F(RegistrySourcesTest, DisableAndEnableMoveTheValueWithItsTypeAndData) {
  reg(R"([HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run]
"Expand"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,44,00,72,00,69,00,76,00,65,00,25,\
  00,5c,00,54,00,6f,00,6f,00,6c,00,73,00,5c,00,61,00,70,00,70,00,2e,00,65,00,78,00,65,00,\
  20,00,20,00,00,00
)");
  // The reference for the whole test: the copy and the value brought back are both compared with
  // it.
  auto before = value(HKEY_CURRENT_USER, kCURun, "Expand");
  ASSERT_TRUE(before);
  test::Items cu = scan(TtalvoStartupItemCURun::Class());
  ASSERT_EQ(cu.size(), 1u);
  TtalvoStartupItemBase& item = *cu[0];
  // The entry shows the expanded path. Only the stored data, checked below, keep the variable.
  EXPECT_EQ(item.FileName(), "C:\\Tools\\app.exe");
  item.Disable();
  EXPECT_TRUE(item.Has(S::isDisabled));
  EXPECT_FALSE(value(HKEY_CURRENT_USER, kCURun, "Expand"));
  auto copy = value(HKEY_CURRENT_USER, kDisabledCURun, "Expand");
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, *before);  // still an expandable string, bytes unchanged (the blanks too)
  // Disabling does not change the reference; it still names the live key, which is where enabling
  // has to put the value.
  EXPECT_EQ(item.GetReference(), "HKEY_CURRENT_USER\\" + std::string(kCURun));

  // A new scan lists it from the disabled copies; enabling moves it back.
  test::Items again = scan(TtalvoStartupItemCURun::Class());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0]->Has(S::isDisabled));
  // This works on a second object for the same value. The first one, item, keeps its disabled flag
  // although the value is live again.
  again[0]->Enable();
  EXPECT_FALSE(again[0]->Has(S::isDisabled));
  EXPECT_EQ(value(HKEY_CURRENT_USER, kCURun, "Expand"), before);
  EXPECT_FALSE(value(HKEY_CURRENT_USER, kDisabledCURun, "Expand"));
  // Enabling what is enabled and disabling what is disabled change nothing.
  again[0]->Enable();
  // item still counts itself as disabled, so it leaves the live value alone. Without that check
  // the value would be moved away again and the next comparison would fail.
  item.Disable();
  EXPECT_EQ(value(HKEY_CURRENT_USER, kCURun, "Expand"), before);
}

// The rule differs from the live keys, where an empty value is skipped. Here it is listed, so that
// a disabled empty value does not vanish from view.
TEST_F(RegistrySourcesTest, TheDisabledPassListsEmptyValuesAndSkipsOthersThatAreNoStrings) {
  // The key's path comes from the constant, so the raw string that follows starts with the bracket
  // that closes the key name.
  reg("[HKEY_CURRENT_USER\\" + kDisabledCURun + R"(]
"Blank"=""
"Binary"=hex:01,02
"Later"="C:\\Tools\\helper.exe"
)");
  test::Items cu = scan(TtalvoStartupItemCURun::Class());
  // The binary value stands between the two strings. Finding Later shows that the pass skips what
  // it cannot use and goes on to the values after it.
  ASSERT_EQ(cu.size(), 2u);  // the binary value does not end the pass
  for (const auto& i : cu) EXPECT_TRUE(i->Has(S::isDisabled));
  EXPECT_TRUE(cu[0]->Has(S::isInvalid));  // the empty one names no file
  EXPECT_EQ(cu[1]->ProperFileName(), "helper.exe");
}

// Adds the launcher file and two live entries. The scanned objects stay in items_, because the
// tests change them and then check both their flags and the registry.
class DelayTest : public RegistrySourcesTest {
 protected:
  void SetUp() override {
    RegistrySourcesTest::SetUp();
    reg(R"([HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run]
"App"="C:\\Tools\\app.exe -min"
"Helper"="C:\\Tools\\helper.exe"
)");
    file(ExeFolder() + "tarrowin.exe");
    // Scanned last, once the values and files exist, since the entries take on their state at the
    // scan. A change made to the hive afterwards needs a new scan to show.
    items_ = scan(TtalvoStartupItemCURun::Class());
    ASSERT_EQ(items_.size(), 2u);
  }
  // Takes the file name, such as "app.exe", not the value name "App", and the entry must exist.
  // The reference stays valid as long as items_ holds the entry.
  TtalvoStartupItemRegistryDelayable& entry(const std::string& name) {
    return dynamic_cast<TtalvoStartupItemRegistryDelayable&>(*find(items_, name));
  }
  // The key's name is the file name with parameters, then "@", then the reference. Its backslashes
  // are replaced by "#", because a backslash would start a subkey. The folder is not part of the
  // name, so it is stored as Location.
  const std::string listKey = std::string(kConfig) +
                              "Delayed\\List\\app.exe -min@HKEY_CURRENT_USER#Software#Microsoft#"
                              "Windows#CurrentVersion#Run";
  // The launcher goes into the machine's Run key even though the delayed entries belong to the
  // user.
  const std::string launcherKey = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run";
  test::Items items_;
};

std::string text(const std::optional<platform::RegValue>& v) {
  if (!v) return "<none>";
  // The data are raw UTF-16LE bytes and the size counts bytes, not characters. The terminator is
  // converted too and comes out as a NUL, which the next step strips.
  std::string s =
      platform::utf16leToUtf8(reinterpret_cast<const uint8_t*>(v->data.data()), v->data.size());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

TEST_F(DelayTest, ADelayListsTheEntryForTheLauncher) {
  TtalvoStartupItemRegistryDelayable& app = entry("app.exe");
  // One call does three things that are checked in turn: the value moves to the disabled copies,
  // the entry is listed with its delay, and the launcher is put into the Run key.
  app.SetDelayTime(30);
  EXPECT_EQ(app.DelayTime(), 30);
  EXPECT_TRUE(app.Has(S::isDelayed));
  EXPECT_TRUE(app.Has(S::isDisabled));
  ASSERT_TRUE(keyExists(HKEY_CURRENT_USER, listKey));
  // 30 is 0x1e, stored as four bytes with the lowest first. The length is given because the
  // literal holds NULs, at which a plain string would end.
  EXPECT_EQ(value(HKEY_CURRENT_USER, listKey, "Delay")->data, std::string("\x1e\0\0\0", 4));
  EXPECT_EQ(text(value(HKEY_CURRENT_USER, listKey, "Location")), "C:\\Tools\\");
  EXPECT_EQ(text(value(HKEY_CURRENT_USER, listKey, "FileName")), "app.exe");
  EXPECT_EQ(text(value(HKEY_CURRENT_USER, listKey, "Reference")),
            "HKEY_CURRENT_USER\\" + std::string(kCURun));
  EXPECT_EQ(text(value(HKEY_CURRENT_USER, listKey, "Parameters")), "-min");
  EXPECT_EQ(text(value(HKEY_LOCAL_MACHINE, launcherKey, "talvoDelayModule")),
            ExeFolder() + "tarrowin.exe");
  // The second copy of the list (its path holds a doubled delimiter, read as one).
  EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, std::string(kConfig) + "Delayed\\HKEY_CURRENT_USER\\" +
                                               kCURun + "\\app.exe -min"));

  // A new scan finds the entry delayed among the disabled copies.
  test::Items again = scan(TtalvoStartupItemCURun::Class());
  // The delay is read back from the registry by a new object, so it does not depend on what app
  // remembers.
  auto& listed = dynamic_cast<TtalvoStartupItemRegistryDelayable&>(*find(again, "app.exe"));
  EXPECT_TRUE(listed.Has(S::isDelayed));
  EXPECT_EQ(listed.DelayTime(), 30);

  // The delay is capped: 500 is taken as 300 and is not refused.
  app.SetDelayTime(500);
  EXPECT_EQ(app.DelayTime(), 300);
  // Undelaying one entry keeps the launcher while another is still delayed.
  entry("helper.exe").SetDelayTime(10);
  // Zero ends the delay and also enables the entry, so its value returns to the Run key and its
  // listing goes.
  app.SetDelayTime(0);
  EXPECT_FALSE(app.Has(S::isDelayed));
  EXPECT_FALSE(app.Has(S::isDisabled));
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, listKey));
  EXPECT_EQ(text(value(HKEY_CURRENT_USER, kCURun, "App")), "C:\\Tools\\app.exe -min");
  EXPECT_TRUE(value(HKEY_LOCAL_MACHINE, launcherKey, "talvoDelayModule"));
  // With the last delayed entry gone, nothing is left for the launcher to start, and its Run value
  // is removed as well.
  entry("helper.exe").SetDelayTime(0);
  EXPECT_FALSE(value(HKEY_LOCAL_MACHINE, launcherKey, "talvoDelayModule"));
}

TEST_F(DelayTest, WithoutTheLauncherNothingIsDelayed) {
  ASSERT_FALSE(platform::deleteFile(ExeFolder() + "tarrowin.exe"));
  TtalvoStartupItemRegistryDelayable& app = entry("app.exe");
  // The refusal must come before anything is changed. A value already moved to the disabled copies
  // would have no launcher to start it, so the checks below look at each place a delay writes to.
  EXPECT_THROW(app.SetDelayTime(30), EtalvoStartupItem);
  EXPECT_EQ(app.DelayTime(), 0);
  EXPECT_FALSE(app.Has(S::isDisabled));
  EXPECT_TRUE(value(HKEY_CURRENT_USER, kCURun, "App"));
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, listKey));
  EXPECT_FALSE(value(HKEY_LOCAL_MACHINE, launcherKey, "talvoDelayModule"));
}

TEST_F(DelayTest, AnEntryThatMayNotBeDisabledIsNotDelayed) {
  TtalvoStartupItemRegistryDelayable& app = entry("app.exe");
  // Delaying includes disabling, so taking away this one right is enough to forbid it.
  app.AllowedActions().Exclude(A::aaDisable);
  // Caught by hand because the message is checked too. FAIL is reached if no exception comes.
  try {
    app.SetDelayTime(30);
    FAIL() << "no refusal";
  } catch (const EtalvoStartupItem& e) {
    EXPECT_STREQ(e.what(), "Disabling of the \"app.exe\" startup item is not allowed.");
  }
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, listKey));
}

TEST_F(DelayTest, AListedDelayCountsOnlyForTheEntrysFolder) {
  reg("[HKEY_CURRENT_USER\\" + listKey + R"(]
"Delay"=dword:0000001e
"Location"="D:\\Elsewhere\\"
"FileName"="app.exe"
)");
  // items_ was scanned before the listing was written, so a new scan is needed to have it looked
  // at.
  test::Items again = scan(TtalvoStartupItemCURun::Class());
  EXPECT_FALSE(find(again, "app.exe")->Has(S::isDelayed));
}

TEST_F(DelayTest, DeletingADelayedEntryRemovesItsValueAndItsListing) {
  TtalvoStartupItemRegistryDelayable& app = entry("app.exe");
  app.SetDelayTime(30);
  // A delayed entry's value lies among the disabled copies, so it is deleted there. As no other
  // entry is delayed, the launcher's value goes too.
  app.Delete();
  EXPECT_FALSE(value(HKEY_CURRENT_USER, kDisabledCURun, "App"));
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, listKey));
  EXPECT_FALSE(value(HKEY_LOCAL_MACHINE, launcherKey, "talvoDelayModule"));
  EXPECT_EQ(app.DelayTime(), 0);
  // Deleting it again fails: the value is gone.
  EXPECT_THROW(app.Delete(), EtalvoStartupItem);
  // An entry that was not delayed is deleted from the live key directly.
  entry("helper.exe").Delete();
  EXPECT_FALSE(value(HKEY_CURRENT_USER, kCURun, "Helper"));
}

TEST_F(RegistrySourcesTest, NewEntriesMoveAndReferences) {
  const TtalvoStartupItemRegistryDelayable& proto =
      dynamic_cast<const TtalvoStartupItemRegistryDelayable&>(
          TtalvoStartupItemCURun::Class()->Proto());
  // The value name is made from the file name and parameters. When it is taken, a number is added:
  // three equal calls give the plain name, then _1, then _2, and nothing is overwritten.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(proto.NewEntry("", "C:\\Tools\\app.exe -min", 0, false));
  for (const char* name : {"app.exe -min", "app.exe -min_1", "app.exe -min_2"})
    EXPECT_EQ(text(value(HKEY_CURRENT_USER, kCURun, name)), "C:\\Tools\\app.exe -min") << name;
  // Another computer is refused by the return value, not by an exception.
  EXPECT_FALSE(proto.NewEntry("\\\\FILESERVER", "C:\\Tools\\app.exe", 0, false));

  // A disabled entry moves between the two sources' disabled copies; the live keys stay.
  test::Items cu = scan(TtalvoStartupItemCURun::Class());
  auto& first = dynamic_cast<TtalvoStartupItemRegistry&>(*cu[0]);
  first.Disable();
  // The entry is disabled first, so the move must take its copy along and must not make it live in
  // the new place.
  first.Move(TtalvoStartupItemLMRun::Class());
  std::string disabledLM = std::string(kConfig) +
                           "Disabled\\Registry\\HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\"
                           "CurrentVersion\\Run";
  // The copy stays in the user's hive; what changes is the root named inside its path.
  EXPECT_TRUE(value(HKEY_CURRENT_USER, disabledLM, first.RegProperName()));
  EXPECT_FALSE(value(HKEY_CURRENT_USER, kDisabledCURun, first.RegProperName()));
  EXPECT_FALSE(value(HKEY_LOCAL_MACHINE, kLMRun, first.RegProperName()));
  // An enabled one moves from key to key.
  auto& second = dynamic_cast<TtalvoStartupItemRegistry&>(*cu[1]);
  second.Move(TtalvoStartupItemLMRun::Class());
  EXPECT_TRUE(value(HKEY_LOCAL_MACHINE, kLMRun, second.RegProperName()));
  EXPECT_FALSE(value(HKEY_CURRENT_USER, kCURun, second.RegProperName()));
  // A move to its own class or to a class that is no registry source does nothing.
  auto& third = dynamic_cast<TtalvoStartupItemRegistry&>(*cu[2]);
  third.Move(TtalvoStartupItemCURun::Class());
  // The value is still there. Had the entry been moved onto itself, writing it and then deleting
  // the source would have removed it.
  EXPECT_TRUE(value(HKEY_CURRENT_USER, kCURun, third.RegProperName()));
}

}  // namespace
}  // namespace nimbrel
