// What the installer's tests share: a current machine with the foundation started, the
// installer's log state fresh and its pauses skipped; program files with a version note.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/current_machine.h"
#include "platform/pe/version_note.h"
#include "platform/winpath.h"
#include "products/ravelininstall/talvoRVLInstallLog.h"
#include "products/ravelininstall/talvoRVLInstallUninstallIntf.h"

namespace nimbrel::test {

// The smallest 64-bit ELF image whose version note says major.minor.0.0.
inline std::string notedImage(uint16_t major, uint16_t minor) {
  const std::string text = std::to_string(major) + "." + std::to_string(minor) + ".0.0";
  std::string note(platform::pe::kVersionNoteMagic);
  auto put16 = [](std::string& b, uint16_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>(v >> 8);
  };
  for (uint16_t part : {major, minor, uint16_t{0}, uint16_t{0}}) put16(note, part);
  put16(note, static_cast<uint16_t>(text.size()));
  note += text;
  const std::string names = std::string("\0.shstrtab\0.nimbrel.version\0", 28);
  const uint64_t noteAt = 64, namesAt = noteAt + note.size();
  const uint64_t sectionsAt = (namesAt + names.size() + 7) / 8 * 8;
  std::string image(sectionsAt + 3 * 64, '\0');
  auto put = [&image](size_t at, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) image[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  std::memcpy(image.data(),
              "\x7f"
              "ELF\x02\x01\x01",
              7);
  put(0x28, sectionsAt, 8);
  put(0x3A, 64, 2);
  put(0x3C, 3, 2);
  put(0x3E, 1, 2);
  image.replace(noteAt, note.size(), note);
  image.replace(namesAt, names.size(), names);
  const uint64_t section1 = sectionsAt + 64, section2 = sectionsAt + 128;
  put(section1, 1, 4);
  put(section1 + 24, namesAt, 8);
  put(section1 + 32, names.size(), 8);
  put(section2, 11, 4);
  put(section2 + 24, noteAt, 8);
  put(section2 + 32, note.size(), 8);
  return image;
}

// The line of the payload's "DIGESTS" resource for a resource: "<name> <SHA-256 hex>".
inline std::string digestLine(const std::string& name, std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string line = name + " ";
  for (unsigned int i = 0; i < size; ++i) {
    line += "0123456789abcdef"[digest[i] >> 4];
    line += "0123456789abcdef"[digest[i] & 0xF];
  }
  return line + "\n";
}

// Every key and value (its type and bytes) below an HKLM key, added to out.
inline void listKeys(const std::string& key, std::map<std::string, std::string>& out) {
  std::vector<std::string> pending = {key};
  while (!pending.empty()) {
    const std::string at = pending.back();
    pending.pop_back();
    TtalvoRegistry registry(KEY_READ, false);
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!registry.OpenKeyReadOnly(at)) continue;
    out[at] = "key";
    std::vector<std::string> values, keys;
    registry.GetValueNames(values);
    for (const std::string& value : values) {
      const int32_t size = std::max(registry.GetDataSizeEx(value), 0);
      std::string data(static_cast<size_t>(size), '\0');
      TRegDataTypeEx type{};
      registry.GetDataEx(value, data.data(), size, type);
      out[at + "|" + value] = std::to_string(static_cast<int>(type)) + ":" + data;
    }
    registry.GetKeyNames(keys);
    for (const std::string& sub : keys) pending.push_back(at + "\\" + sub);
  }
}

class RVLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitFoundation(TLogStart::lsAppend);
    InitInstallLog();
    SetRVLSleep([](std::chrono::milliseconds) {});
  }
  void TearDown() override { SetRVLSleep({}); }

  //! The Linux path of a Windows path of the machine.
  std::filesystem::path host(const std::string& windowsPath) {
    return platform::toLinuxPath(windowsPath).value();
  }

  CurrentMachine machine_;
};

//! An install's progress, of which only the exit code it ends with is kept.
class Progress : public ItalvoRVLInstallUninstallProgress {
 public:
  void Start() override {}
  void Step(int, int, const std::string&) override {}
  void AppLaunchDelayed(int) override {}
  void DeployComplete(int exitCode) override { code = exitCode; }
  int code = -1;
};

}  // namespace nimbrel::test
