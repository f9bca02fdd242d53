#include "support/fileinfo_peer.h"

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "helpers/talvoCryptTools.h"
#include "platform/text.h"

namespace nimbrel::test {

namespace {

std::string withBackslash(std::string text) {
  if (text.empty() || text.back() != '\\') text += '\\';
  return text;
}

int64_t toInteger(const char* text) {
  std::string_view v(text);
  int64_t value = 0;
  std::from_chars(v.data(), v.data() + v.size(), value);
  return value;
}

FileInfoPeerRequest Parse(const ServiceRequest& r, const std::string& passPhrase) {
  FileInfoPeerRequest request;
  request.target = r.target;
  try {
    DecryptTextAnsi(r.body, passPhrase, request.plain);
    request.deciphered = true;
  } catch (const std::exception&) {
    request.plain.clear();
    return request;
  }
  pugi::xml_document doc;
  if (!doc.load_string(request.plain.c_str())) return request;
  pugi::xml_node root = doc.child("Request");
  pugi::xml_node product = root.child("ProductInfo").child("Product");
  request.productVersion = product.attribute("Version").value();
  request.productID = product.attribute("ID").value();
  request.brandID = root.child("ProductInfo").child("Brand").attribute("ID").value();
  pugi::xml_node known = root.child("FileInfoItems");
  if (pugi::xml_attribute v = known.attribute("Version")) request.cacheVersion = v.value();
  for (pugi::xml_node k : known.children("FileInfoItem"))
    request.known.emplace_back(toInteger(k.attribute("ID").value()),
                               toInteger(k.attribute("Version").value()));
  for (pugi::xml_node u : root.child("UnknownItems").children("UnknownItem"))
    request.unknown.emplace_back(u.child_value("Command"), u.child_value("Path"));
  return request;
}

}  // namespace

std::vector<FileInfoRating> LoadFileInfoRatings(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("the ratings file " + file.string() + " cannot be read");
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object() || !doc["ratings"].is_array())
    throw std::runtime_error("the ratings file " + file.string() + " holds no ratings");
  std::vector<FileInfoRating> ratings;
  for (const nlohmann::json& r : doc["ratings"]) {
    FileInfoRating rating;
    rating.fileName = r.value("fileName", "");
    const nlohmann::json folder = r.value("folder", nlohmann::json());
    if (folder.is_string()) {
      rating.folders.push_back(folder.get<std::string>());
    } else if (folder.is_array()) {
      for (const nlohmann::json& f : folder)
        if (f.is_string()) rating.folders.push_back(f.get<std::string>());
    }
    rating.status = r.value("status", 0);
    rating.name = r.value("name", "");
    rating.description = r.value("description", "");
    rating.listedFolder = r.value("listedFolder", "");
    if (rating.fileName.empty() || rating.folders.empty())
      throw std::runtime_error("a rating of " + file.string() + " names no file or folder");
    ratings.push_back(std::move(rating));
  }
  return ratings;
}

FileInfoPeer::FileInfoPeer(std::vector<FileInfoRating> ratings, std::string passPhrase)
    : ratings_(std::move(ratings)), passPhrase_(std::move(passPhrase)) {
  service_ = std::make_unique<FakeService>([this](const ServiceRequest& r) { return Answer(r); });
}

std::string FileInfoPeer::host() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<FileInfoPeerRequest> FileInfoPeer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FileInfoPeer::SetReplyBuilder(ReplyBuilder builder) {
  std::lock_guard lock(mutex_);
  builder_ = std::move(builder);
}

void FileInfoPeer::SetRawReply(RawReply reply) {
  std::lock_guard lock(mutex_);
  raw_ = std::move(reply);
}

std::string FileInfoPeer::RatingsReply(const FileInfoPeerRequest& request) const {
  pugi::xml_document doc;
  pugi::xml_node items = doc.append_child("Response").append_child("FileInfoItems");
  items.append_attribute("Version") = "1";
  pugi::xml_node add = items.append_child("Add");
  // Each rated unknown program is one entry; its ID tells the rating and the occurrence.
  std::map<size_t, int> occurrences;
  for (const auto& [command, path] : request.unknown) {
    for (size_t i = 0; i < ratings_.size(); ++i) {
      const FileInfoRating& r = ratings_[i];
      bool inFolder = false;
      for (const std::string& folder : r.folders)
        inFolder = inFolder || platform::iequals(withBackslash(folder), withBackslash(path));
      if (!platform::iequals(r.fileName, command) || !inFolder) continue;
      const int n = ++occurrences[i];
      pugi::xml_node item = add.append_child("Item");
      item.append_attribute("ID") = static_cast<long long>(1000 * (i + 1) + static_cast<size_t>(n));
      item.append_attribute("Name") = r.name.c_str();
      item.append_attribute("Status") = r.status;
      item.append_attribute("Version") = 1;
      item.append_child("FileName").text().set(r.fileName.c_str());
      item.append_child("Description").text().set(r.description.c_str());
      item.append_child("FolderList")
          .append_child("Folder")
          .text()
          .set((r.listedFolder.empty() ? r.folders.front() : r.listedFolder).c_str());
      break;
    }
  }
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

ServiceReply FileInfoPeer::Answer(const ServiceRequest& r) {
  FileInfoPeerRequest request = Parse(r, passPhrase_);
  ReplyBuilder builder;
  RawReply raw;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    builder = builder_;
    raw = raw_;
  }
  if (raw) {
    if (auto reply = raw(request)) return *reply;
  }
  ServiceReply reply;
  if (!request.deciphered) {
    reply.status = 400;
    return reply;
  }
  const std::string plain = builder ? builder(request) : RatingsReply(request);
  EncryptTextAnsi(plain, passPhrase_, reply.body);
  return reply;
}

}  // namespace nimbrel::test
