// The schtasks emulator (see schtasks_command.h).
#include "platform/commands/schtasks_command.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "platform/atomic_file.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel::platform::commands {

namespace {

namespace fs = std::filesystem;

// Stored as a string_view, which promises no terminating zero; scheduledTaskXml copies it into a
// std::string before handing it to pugixml.
constexpr std::string_view kTaskNamespace = "http://schemas.microsoft.com/windows/2004/02/mit/task";

// The path is built from the current machine's state on each call, so it follows a change of
// machine. A machine has to be current before a task function gets here.
std::string tasksFolder() {
  return joinWinPath(Machine::current()->state().systemRoot, "System32\\Tasks");
}

// Checks one piece of a task name between two backslashes. The backslash is missing from the
// refused characters because scheduledTaskPath has already split the name on it.
bool validNamePart(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    // Without the cast, a platform with signed char would see the bytes of non-ASCII UTF-8 letters
    // as negative numbers, below 0x20, and refuse them as control characters.
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("<>:\"/|?*").find(c) != std::string_view::npos) {
      return false;
    }
  }
  // Windows drops a space or dot at the end of a file name, so "task." and "task" would mean the
  // same file. back() needs a non-empty part, which the first check ensures.
  return part.back() != ' ' && part.back() != '.';
}

// The width is a minimum: 7 gives "07" and 123 gives "123". The longest int with its sign takes 11
// characters, so 16 bytes hold any value.
std::string twoDigits(int n) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", n);
  return buffer;
}

std::string isoTime(const TDateTimeParts& p) {
  return std::to_string(p.year) + "-" + twoDigits(p.month) + "-" + twoDigits(p.day) + "T" +
         twoDigits(p.hour) + ":" + twoDigits(p.minute) + ":" + twoDigits(p.second);
}

//! "hh:mm" or "hh:mm:ss" to "hh:mm:ss"; nullopt when malformed.
std::optional<std::string> parseStartTime(std::string_view text) {
  // The seconds keep their 0 when the text has only hours and minutes, so "09:30" scans two fields
  // and becomes "09:30:00".
  int h = -1, m = -1, s = 0;
  std::string copy(text);
  char tail = 0;
  // The extra %c catches text after the seconds: "12:30:15x" fills four fields, and the count
  // check refuses it.
  int n = std::sscanf(copy.c_str(), "%d:%d:%d%c", &h, &m, &s, &tail);
  if (n != 2 && n != 3) return std::nullopt;
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  return twoDigits(h) + ":" + twoDigits(m) + ":" + twoDigits(s);
}

//! "mm/dd/yyyy" to "yyyy-mm-dd"; nullopt when malformed.
std::optional<std::string> parseStartDate(std::string_view text) {
  int mo = 0, d = 0, y = 0;
  std::string copy(text);
  char tail = 0;
  // Exactly three fields must match; a fourth means there is text after the year, as in
  // "03/05/2024x".
  if (std::sscanf(copy.c_str(), "%d/%d/%d%c", &mo, &d, &y, &tail) != 3) return std::nullopt;
  // EncodeDateTime serves as the calendar check here and its value is dropped: 02/29/2024 passes,
  // 02/30/2024 does not.
  if (!EncodeDateTime(TDateTimeParts{y, mo, d, 0, 0, 0, 0})) return std::nullopt;
  return std::to_string(y) + "-" + twoDigits(mo) + "-" + twoDigits(d);
}

//! The Linux path of a task file inside the task folder, or nullopt when it would leave it.
std::optional<fs::path> taskFile(const std::string& winPath) {
  // Follows links on disk, which scheduledTaskPath cannot do because it checks the spelling alone.
  // Callers use the returned path for their file access.
  auto folder = toLinuxPath(tasksFolder());
  auto file = toLinuxPath(winPath);
  if (!folder || !file) return std::nullopt;
  std::error_code ec;
  // The task folder may not exist yet on a new machine. Since each command that names a task comes
  // through here, even a query for one creates the folder.
  fs::create_directories(*folder, ec);
  fs::path root = fs::weakly_canonical(*folder, ec);
  if (ec) return std::nullopt;
  // The parent is resolved and not the file, because the file may not exist yet. A link in the
  // file's own place stays unresolved, so callers look at it with symlink_status.
  fs::path parent = fs::weakly_canonical(file->parent_path(), ec);
  if (ec) return std::nullopt;
  // Both paths are resolved by now, so comparing their text is enough. A task directly in the
  // folder gives ".", one in a subfolder gives "sub", and a parent reached through a link to
  // somewhere else starts with "..".
  auto rel = parent.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return *file;
}

// The command line sorted by kind: switches with their values, bare switches in the order given,
// and in bad the first argument that could not be read. An empty bad means the line was well
// formed.
struct Switches {
  std::map<std::string, std::string, INameLess> values;
  std::vector<std::string> flags;
  std::string bad;
};

// Starts at 1 to pass over the command word. For example, /Create /TN a /F gives the flags
// "create" and "f" and the value "a" under "tn".
Switches parseSwitches(const std::vector<std::string>& argv) {
  // These switches consume the argument after them. A name left out of this list would count as a
  // flag, and its value would then be reported as a bad argument.
  static const std::vector<std::string> withValue = {"tn", "tr", "sc", "mo", "st", "sd",
                                                     "ed", "rl", "ru", "rp", "d",  "m",
                                                     "s",  "u",  "p",  "fo", "xml"};
  Switches out;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Besides words without a switch character, this catches an empty argument and a lone "/". The
    // scan goes on, but only the first bad argument is kept for the message.
    if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) {
      if (out.bad.empty()) out.bad = a;
      continue;
    }
    std::string name = toLowerAscii(a.substr(1));
    if (std::find(withValue.begin(), withValue.end(), name) != withValue.end()) {
      // A switch that needs a value stands last on the line, so the switch itself is reported.
      if (i + 1 >= argv.size()) {
        if (out.bad.empty()) out.bad = a;
        continue;
      }
      // The next argument is taken whatever it looks like, so a /tr value may begin with a slash.
      // When a switch is repeated, the last value wins.
      out.values[name] = argv[++i];
    } else {
      // Unknown names land here too and are not marked bad; runSchtasks names the first flag in
      // its error when it finds no operation it knows.
      out.flags.push_back(name);
    }
  }
  return out;
}

// The comparison is exact, so flag must be given in lower case, the form parseSwitches stores.
bool hasFlag(const Switches& s, std::string_view flag) {
  return std::find(s.flags.begin(), s.flags.end(), flag) != s.flags.end();
}

// An absent switch and one given with an empty value look the same to the caller: both answer an
// empty string.
std::string value(const Switches& s, const std::string& name) {
  auto it = s.values.find(name);
  return it == s.values.end() ? std::string() : it->second;
}

// Answers the exit code 1 so that a caller can report and leave in a single return statement.
uint32_t fail(std::string& output, const std::string& text) {
  output += "ERROR: " + text + "\r\n";
  return 1;
}

// The two bytes FF FE are the byte-order mark of little-endian UTF-16, which tells a reader how to
// take the code units that follow.
std::string toUtf16File(const std::string& xml) {
  return std::string("\xFF\xFE", 2) + utf8ToUtf16le(xml);
}

// The options are checked before the task file is written, so a refused option leaves an existing
// task of that name unchanged, even with /f.
uint32_t create(const Switches& s, std::string& output) {
  std::string name = value(s, "tn");
  std::string run = value(s, "tr");
  // scheduledTaskXml compares schedule names exactly and in upper case, so "hourly" has to become
  // "HOURLY" first.
  std::string schedule = toUpperAscii(value(s, "sc"));
  if (name.empty() || run.empty() || schedule.empty()) {
    return fail(output, "Invalid syntax. Mandatory option is missing.");
  }
  auto winPath = scheduledTaskPath(name);
  if (!winPath)
    return fail(output, "The filename, directory name, or volume label syntax is incorrect.");
  auto file = taskFile(*winPath);
  if (!file) return fail(output, "Access is denied.");

  ScheduledTaskSpec spec;
  spec.name = name;
  // The task XML keeps the program and its arguments in separate elements, so the single /tr text
  // is taken apart here.
  auto split = splitProgram(run);
  spec.command = split.program;
  spec.arguments = split.arguments;
  spec.schedule = schedule;
  std::string mo = value(s, "mo");
  if (!mo.empty()) {
    char* end = nullptr;
    long n = std::strtol(mo.c_str(), &end, 10);
    // A non-digit after the number, as in "5x", leaves end before the terminator. strtol answers
    // the limit of long for a number too large, which the upper bound refuses, so the cast to int
    // below cannot lose digits. The bound 1439 is one less than the minutes of a day and holds for
    // all schedules.
    if (*end != '\0' || n < 1 || n > 1439) return fail(output, "Invalid value for /MO option.");
    spec.modifier = static_cast<int>(n);
  }
  // The clock is read once, so that the default start and the registration date come from the same
  // moment.
  TDateTimeParts now = DecodeDateTime(Now());
  // The default start is the current minute with its seconds cut off: at 14:37:52 it is 14:37:00.
  std::string startTime = twoDigits(now.hour) + ":" + twoDigits(now.minute) + ":00";
  if (std::string st = value(s, "st"); !st.empty()) {
    auto parsed = parseStartTime(st);
    if (!parsed) return fail(output, "Invalid starttime value.");
    startTime = *parsed;
  }
  std::string startDate =
      std::to_string(now.year) + "-" + twoDigits(now.month) + "-" + twoDigits(now.day);
  if (std::string sd = value(s, "sd"); !sd.empty()) {
    auto parsed = parseStartDate(sd);
    if (!parsed)
      return fail(output, "Invalid Start Date (Date should be in \"mm/dd/yyyy\" format).");
    startDate = *parsed;
  }
  spec.startBoundary = startDate + "T" + startTime;
  std::string level = toUpperAscii(value(s, "rl"));
  if (!level.empty() && level != "HIGHEST" && level != "LIMITED") {
    return fail(output, "Invalid value for /RL option.");
  }
  // Without /rl the level is empty, which gives the same result as LIMITED.
  spec.highest = level == "HIGHEST";
  MachineState state = Machine::current()->state();
  spec.author = state.computerName + "\\" + state.userName;
  spec.userId = value(s, "ru").empty() ? spec.author : value(s, "ru");
  spec.date = isoTime(now);
  // An unknown schedule is the one reason for an empty result, which is why the message can name
  // /SC.
  auto xml = scheduledTaskXml(spec);
  if (!xml) return fail(output, "Invalid value for /SC option.");

  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // existing and needs /f to be replaced.
  bool exists = fs::symlink_status(*file, ec).type() != fs::file_type::not_found && !ec;
  if (exists && !hasFlag(s, "f"))
    return fail(output, "Cannot create a file when that file already exists.");
  if (auto err = writeFileAtomically(*file, toUtf16File(*xml)))
    return fail(output, "Access is denied.");
  output += "SUCCESS: The scheduled task \"" + name + "\" has successfully been created.\r\n";
  return 0;
}

// Works without asking for confirmation, so /f is accepted but makes no difference here.
uint32_t remove(const Switches& s, std::string& output) {
  std::string name = value(s, "tn");
  if (name.empty()) return fail(output, "Invalid syntax. Mandatory option is missing.");
  auto winPath = scheduledTaskPath(name);
  if (!winPath)
    return fail(output, "The filename, directory name, or volume label syntax is incorrect.");
  auto file = taskFile(*winPath);
  if (!file) return fail(output, "Access is denied.");
  std::error_code ec;
  auto status = fs::symlink_status(*file, ec);
  // A folder of tasks lies in the same tree as the tasks. Without the directory test, fs::remove
  // below would delete an empty one as if it were a task.
  if (ec || status.type() == fs::file_type::not_found ||
      status.type() == fs::file_type::directory) {
    return fail(output, "The system cannot find the file specified.");
  }
  // Asked before the deletion, because fs::remove knows nothing of the machine's own write rule.
  if (checkMachineWrite(*file)) return fail(output, "The media is write protected.");
  // fs::remove answers false without an error when the file has gone in the meantime, so both
  // results have to be tested.
  if (!fs::remove(*file, ec) || ec) return fail(output, "Access is denied.");
  output += "SUCCESS: The scheduled task \"" + name + "\" was successfully deleted.\r\n";
  return 0;
}

// Tasks never run here, so ending one only needs it to exist.
uint32_t end(const Switches& s, std::string& output) {
  std::string name = value(s, "tn");
  if (name.empty()) return fail(output, "Invalid syntax. Mandatory option is missing.");
  auto winPath = scheduledTaskPath(name);
  // A malformed name, a path that leaves the task folder and a missing file all end in the same
  // "cannot find" message.
  auto file = winPath ? taskFile(*winPath) : std::nullopt;
  std::error_code ec;
  if (!file || !fs::is_regular_file(fs::symlink_status(*file, ec)))
    return fail(output, "The system cannot find the file specified.");
  output += "SUCCESS: The scheduled task \"" + name + "\" has been terminated successfully.\r\n";
  return 0;
}

// With /tn it shows that one task or fails; without it, it lists the whole tree. A tree that is
// missing or empty still prints the header and succeeds.
uint32_t query(const Switches& s, std::string& output) {
  auto folder = toLinuxPath(tasksFolder());
  std::vector<std::string> names;
  if (std::string name = value(s, "tn"); !name.empty()) {
    auto winPath = scheduledTaskPath(name);
    auto file = winPath ? taskFile(*winPath) : std::nullopt;
    std::error_code ec;
    if (!file || !fs::is_regular_file(fs::symlink_status(*file, ec))) {
      return fail(output, "The system cannot find the file specified.");
    }
    names.push_back(name);
  } else if (folder) {
    std::error_code ec;
    // The error_code forms of the constructor and of increment keep an unreadable folder from
    // throwing; the listing then ends with the names found so far.
    for (auto it = fs::recursive_directory_iterator(*folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // is_regular_file follows links, so links need a test of their own to stay out of the list.
      if (it->is_regular_file() && !it->is_symlink()) {
        names.push_back(it->path().lexically_relative(*folder).generic_string());
      }
    }
    // Directory iteration has no fixed order, so sorting keeps the output the same from run to
    // run.
    std::sort(names.begin(), names.end());
  }
  output += "\r\nTaskName                                 Next Run Time          Status\r\n";
  output += "======================================== ====================== ===============\r\n";
  for (auto& n : names) {
    std::replace(n.begin(), n.end(), '/', '\\');
    // Names from the disk have no leading backslash, while a typed one may: "sub/job" is shown as
    // "\sub\job". front() is valid because neither source adds an empty name.
    std::string shown = n.front() == '\\' ? n : "\\" + n;
    // Pads short names to the 40 characters of the column. Taking the larger size keeps resize
    // from cutting a longer name.
    shown.resize(std::max<size_t>(shown.size(), 40), ' ');
    output += shown + " N/A                    Ready\r\n";
  }
  return 0;
}

}  // namespace

// Splits the name on backslashes and joins the checked parts to the task folder, so "\sub\job"
// ends in Tasks\sub\job. Only one leading backslash is dropped; a second one leaves an empty part
// and makes the name invalid.
std::optional<std::string> scheduledTaskPath(std::string_view taskName) {
  std::string_view rest = taskName;
  if (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::string path = tasksFolder();
  size_t start = 0;
  // The "<=" matters for a name that ends in a backslash: after "a\" start equals the size, one
  // more round sees an empty part, and the name is refused. With "<" it would pass as "a".
  while (start <= rest.size()) {
    size_t end = rest.find('\\', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (!validNamePart(part)) return std::nullopt;
    path = joinWinPath(path, part);
    start = end + 1;
  }
  return path;
}

// Builds the tree from values the caller has already checked; just the schedule is tested here.
// The name must not be empty, since its first character is read.
std::optional<std::string> scheduledTaskXml(const ScheduledTaskSpec& spec) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-16";
  auto task = doc.append_child("Task");
  task.append_attribute("version") = "1.2";
  task.append_attribute("xmlns") = std::string(kTaskNamespace).c_str();

  auto info = task.append_child("RegistrationInfo");
  info.append_child("Date").text() = spec.date.c_str();
  info.append_child("Author").text() = spec.author.c_str();
  // The URI starts at the scheduler's root folder, so "job" and "\job" both give "\job".
  std::string uri = spec.name.front() == '\\' ? spec.name : "\\" + spec.name;
  info.append_child("URI").text() = uri.c_str();

  auto triggers = task.append_child("Triggers");
  const std::string n = std::to_string(spec.modifier);
  // Adds the parts that the timed triggers share and returns the new node, so that the calendar
  // schedules can append their own rule to it. With an interval it also adds a repetition, which
  // gets no duration and so has no end.
  auto timeTrigger = [&](const char* kind, std::optional<std::string> interval) {
    auto t = triggers.append_child(kind);
    if (interval) {
      auto rep = t.append_child("Repetition");
      rep.append_child("Interval").text() = interval->c_str();
      rep.append_child("StopAtDurationEnd").text() = "false";
    }
    t.append_child("StartBoundary").text() = spec.startBoundary.c_str();
    t.append_child("Enabled").text() = "true";
    return t;
  };
  if (spec.schedule == "MINUTE") {
    // The interval is an ISO 8601 duration: a modifier of 15 gives "PT15M", and the hourly branch
    // turns 2 into "PT2H". The T makes the M mean minutes and not months.
    timeTrigger("TimeTrigger", "PT" + n + "M");
  } else if (spec.schedule == "HOURLY") {
    timeTrigger("TimeTrigger", "PT" + n + "H");
  } else if (spec.schedule == "ONCE") {
    timeTrigger("TimeTrigger", std::nullopt);
  } else if (spec.schedule == "DAILY") {
    auto t = timeTrigger("CalendarTrigger", std::nullopt);
    // The modifier counts days here, so 3 runs the task every third day; the weekly branch uses it
    // for weeks in the same way.
    t.append_child("ScheduleByDay").append_child("DaysInterval").text() = n.c_str();
  } else if (spec.schedule == "WEEKLY") {
    auto t = timeTrigger("CalendarTrigger", std::nullopt);
    auto week = t.append_child("ScheduleByWeek");
    // The weekday is fixed, whatever day the start date falls on.
    week.append_child("DaysOfWeek").append_child("Monday");
    week.append_child("WeeksInterval").text() = n.c_str();
  } else if (spec.schedule == "MONTHLY") {
    auto t = timeTrigger("CalendarTrigger", std::nullopt);
    auto month = t.append_child("ScheduleByMonth");
    // The first day combined with all twelve months gives one run a month.
    month.append_child("DaysOfMonth").append_child("Day").text() = "1";
    auto months = month.append_child("Months");
    for (const char* m : {"January", "February", "March", "April", "May", "June", "July", "August",
                          "September", "October", "November", "December"}) {
      months.append_child(m);
    }
  } else if (spec.schedule == "ONSTART") {
    // This trigger and the two after it wait for an event and not for a time, so they carry no
    // start boundary.
    triggers.append_child("BootTrigger").append_child("Enabled").text() = "true";
  } else if (spec.schedule == "ONLOGON") {
    triggers.append_child("LogonTrigger").append_child("Enabled").text() = "true";
  } else if (spec.schedule == "ONIDLE") {
    triggers.append_child("IdleTrigger").append_child("Enabled").text() = "true";
  } else {
    return std::nullopt;
  }

  auto principal = task.append_child("Principals").append_child("Principal");
  // Has to equal the Context attribute of Actions below, which names the principal the actions run
  // as.
  principal.append_attribute("id") = "Author";
  principal.append_child("UserId").text() = spec.userId.c_str();
  principal.append_child("LogonType").text() = "InteractiveToken";
  principal.append_child("RunLevel").text() = spec.highest ? "HighestAvailable" : "LeastPrivilege";

  // These values are the same for each task; none of them comes from the spec.
  auto settings = task.append_child("Settings");
  settings.append_child("MultipleInstancesPolicy").text() = "IgnoreNew";
  settings.append_child("DisallowStartIfOnBatteries").text() = "true";
  settings.append_child("StopIfGoingOnBatteries").text() = "true";
  settings.append_child("StartWhenAvailable").text() = "false";
  settings.append_child("Enabled").text() = "true";
  settings.append_child("ExecutionTimeLimit").text() = "PT72H";
  settings.append_child("Priority").text() = "7";

  auto actions = task.append_child("Actions");
  actions.append_attribute("Context") = "Author";
  auto exec = actions.append_child("Exec");
  exec.append_child("Command").text() = spec.command.c_str();
  // A program without arguments gets no Arguments element at all, not an empty one.
  if (!spec.arguments.empty()) exec.append_child("Arguments").text() = spec.arguments.c_str();

  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default | pugi::format_no_declaration);
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + out.str();
}

void registerSchtasksCommand() { registerCommand("schtasks", runSchtasks); }

// A badly formed line stops before an operation starts. When several operations are given, the
// first match in this order wins, so /delete with /create creates.
uint32_t runSchtasks(const CommandInvocation& call, std::string& output) {
  Switches s = parseSwitches(call.argv);
  if (!s.bad.empty()) return fail(output, "Invalid argument/option - '" + s.bad + "'.");
  if (hasFlag(s, "create")) return create(s, output);
  if (hasFlag(s, "delete")) return remove(s, output);
  if (hasFlag(s, "end")) return end(s, output);
  // A line without flags is a query too, so plain "schtasks" lists the tasks and "/tn x" alone
  // shows one.
  if (hasFlag(s, "query") || s.flags.empty()) return query(s, output);
  // The query branch has taken the case of no flags, so front() has an element to read.
  return fail(output, "Invalid argument/option - '/" + s.flags.front() + "'.");
}

}  // namespace nimbrel::platform::commands
