/*
 * Emulates the "at" command on top of the scheduler's task files. Listing reads those files
 * directly, while adding and deleting go through the schtasks emulator. Each call first reads the
 * jobs, and the listing, the check before a deletion and the choice of a new number all work from
 * that one reading. Text is appended to output, and the return value is the exit code.
 */
#include "platform/commands/at_command.h"

#include <algorithm>
#include <filesystem>
#include <pugixml.hpp>

#include "platform/commands/schtasks_command.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel::platform::commands {

namespace {

namespace fs = std::filesystem;

// id comes from the file name. time and command stay empty when the file cannot be read or parsed,
// and the job is listed all the same.
struct AtJob {
  int id = 0;
  std::string time;
  std::string command;
};

// The jobs "At<n>" of the root task folder, by number.
std::vector<AtJob> jobs() {
  std::vector<AtJob> out;
  // Only the parent folder of this path is used, so no task "At1" needs to exist.
  auto probe = scheduledTaskPath("At1");
  auto file = probe ? toLinuxPath(*probe) : std::nullopt;
  if (!file) return out;
  std::error_code ec;
  // With ec given, a folder that cannot be opened yields no entries instead of an exception, and
  // so an empty list.
  for (const auto& entry : fs::directory_iterator(file->parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // Takes regular files whose name is the prefix and then digits only: "At12" passes, "At1b"
    // does not.
    if (name.size() < 3 || !istartsWith(name, "At") ||
        name.find_first_not_of("0123456789", 2) != std::string::npos || !entry.is_regular_file() ||
        entry.is_symlink())
      continue;
    AtJob job;
    job.id = std::stoi(name.substr(2));
    auto bytes = readWholeFile(*toWindowsPath(entry.path()), ec);
    if (bytes && bytes->size() >= 2) {
      // The text is taken as UTF-16LE after the first two bytes, where the byte order mark stands.
      const std::string xml =
          utf16leToUtf8(reinterpret_cast<const uint8_t*>(bytes->data()) + 2, bytes->size() - 2);
      pugi::xml_document document;
      if (document.load_string(xml.c_str())) {
        const auto task = document.child("Task");
        const auto exec = task.child("Actions").child("Exec");
        job.command = exec.child_value("Command");
        if (std::string args = exec.child_value("Arguments"); !args.empty())
          job.command += " " + args;
        const std::string start = task.child("Triggers").first_child().child_value("StartBoundary");
        // In YYYY-MM-DDThh:mm:ss the date and the T fill the first 11 characters, so the rest is
        // the time. 16 characters is the shortest form that reaches the minutes.
        if (start.size() >= 16) job.time = start.substr(11);
      }
    }
    out.push_back(std::move(job));
  }
  // Directory order is unspecified, and sorting by number rather than by name puts At2 before
  // At10.
  std::sort(out.begin(), out.end(), [](const AtJob& a, const AtJob& b) { return a.id < b.id; });
  return out;
}

// Runs the schtasks emulator with its name put in front as argv[0]. Its text is held back and
// passed on only when the exit code is not 0, so that on success the user sees just the messages
// of "at".
uint32_t schtasks(std::vector<std::string> argv, std::string& output) {
  CommandInvocation call;
  call.argv.reserve(argv.size() + 1);
  call.argv.emplace_back("schtasks");
  for (std::string& arg : argv) call.argv.push_back(std::move(arg));
  std::string ignored;
  const uint32_t code = runSchtasks(call, ignored);
  if (code != 0) output += ignored;
  return code;
}

// The colon is required so that a plain number, which is a job ID, is not taken for a time.
bool isTime(std::string_view text) {
  return !text.empty() && text.find(':') != std::string_view::npos &&
         text.find_first_not_of("0123456789:") == std::string_view::npos;
}

bool isNumber(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

uint32_t runAt(const CommandInvocation& call, std::string& output) {
  // Drops the command's own name; an empty argv is allowed for, as stepping past its begin would
  // be invalid.
  std::vector<std::string> args(call.argv.begin() + (call.argv.empty() ? 0 : 1), call.argv.end());
  auto hasSwitch = [&args](std::string_view name) {
    return std::any_of(args.begin(), args.end(),
                       [&](const std::string& a) { return iequals(a, name); });
  };
  const auto list = jobs();
  if (args.empty()) {
    if (list.empty()) {
      output += "There are no entries in the list.\r\n";
      return 0;
    }
    output += "Status ID   Day                     Time          Command Line\r\n";
    output += std::string(79, '-') + "\r\n";
    for (const AtJob& job : list) {
      std::string id = std::to_string(job.id);
      // Pads to the column width; the max keeps a longer value from being cut off.
      id.resize(std::max<size_t>(id.size(), 5), ' ');
      std::string time = job.time;
      time.resize(std::max<size_t>(time.size(), 14), ' ');
      output += "       " + id + "Today                   " + time + job.command + "\r\n";
    }
    return 0;
  }
  if (hasSwitch("/delete")) {
    // The job number counts only as the first argument, as in "at 3 /delete"; otherwise the
    // request is for all jobs.
    if (isNumber(args.front())) {
      const int id = std::stoi(args.front());
      if (std::none_of(list.begin(), list.end(), [id](const AtJob& j) { return j.id == id; })) {
        output += "The AT job ID does not exist.\r\n";
        return 1;
      }
      return schtasks({"/delete", "/tn", "At" + std::to_string(id), "/f"}, output);
    }
    if (!hasSwitch("/yes")) {
      output +=
          "This operation will delete all scheduled jobs.\r\nDo you want to continue this "
          "operation? (Y/N) [N]: \r\n";
      return 0;
    }
    for (const AtJob& job : list)
      schtasks({"/delete", "/tn", "At" + std::to_string(job.id), "/f"}, output);
    return 0;
  }
  if (args.size() >= 2 && isTime(args.front())) {
    int id = 1;
    // One above the highest number in use: jobs 1 and 4 give 5, and no jobs give 1. Gaps are not
    // filled.
    for (const AtJob& job : list) id = std::max(id, job.id + 1);
    std::string time = args.front();
    // Adds the seconds when only hours and minutes are given: "14:30" becomes "14:30:00".
    if (std::count(time.begin(), time.end(), ':') == 1) time += ":00";
    // The command is the last argument, so switches such as /interactive may stand between it and
    // the time.
    const std::string& command = args.back();
    if (schtasks({"/create", "/tn", "At" + std::to_string(id), "/tr", command, "/sc", "ONCE", "/st",
                  time},
                 output) != 0)
      return 1;
    output += "Added a new job with job ID = " + std::to_string(id) + "\r\n";
    return 0;
  }
  output +=
      "The syntax of this command is:\r\n\r\nAT [\\\\computername] [ [id] [/DELETE] | "
      "/DELETE [/YES]]\r\nAT [\\\\computername] time [/INTERACTIVE]\r\n    [ /EVERY:date[,...] | "
      "/NEXT:date[,...]] \"command\"\r\n";
  return 1;
}

}  // namespace nimbrel::platform::commands
