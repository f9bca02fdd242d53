// The Internet Explorer tests of group stg_InternetExplorer that read the browser's settings: the
// four web content zones against the level Windows recommends for them (suggestions: the user
// changes a zone's level on the Internet Options page), web sites placed in the Trusted Sites
// zone, a start page and search pages that are not the defaults. The default domains and the
// addresses a page repair writes are settings of the build (SecurityOptimizerSettings).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/security/talvoSecurityOptimizerCollections.h"

namespace nimbrel {

//! "\SOFTWARE\Microsoft\Windows\CurrentVersion\Internet Settings\Zones\" (below HKLM or HKCU).
inline constexpr std::string_view kInternetZonesKey =
    "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Zones\\";
//! The sites mapped to zones, below HKCU.
inline constexpr std::string_view kZoneMapDomainsKey =
    "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap\\Domains";
inline constexpr std::string_view kIEMainKey = "\\Software\\Microsoft\\Internet Explorer\\Main";
inline constexpr std::string_view kIESearchKey = "\\Software\\Microsoft\\Internet Explorer\\Search";
inline constexpr std::string_view kIESearchScopesKey =
    "Software\\Microsoft\\Internet Explorer\\SearchScopes";
//! The search scope a search-provider repair makes the default.
inline constexpr std::string_view kDefaultSearchScope = "{0633EE93-D776-472f-A0FF-E1416B8B2E3A}";

//! Whether a page address lies on a default domain: its host (after "//" when there is one, up
//! to the first "/") is the domain or ends with "." + domain, letter case aside. A host such as
//! "evilmsn.com", "msn.com:8080" or "msn.com.example" does not match "msn.com", nor does the
//! domain in the path of another host.
bool UrlMatches(std::string_view url, std::string_view domain);
//! "about:blank", the hardened-administration page, or an address on a start-page domain.
bool IsDefaultStartPage(std::string_view url);
//! An address on a search-page domain.
bool IsDefaultSearchPage(std::string_view url);

// ---- Zones ------------------------------------------------------------------------------------

//! A zone set weaker than Windows recommends: a suggestion that opens the Internet Options
//! security page.
class TtalvoSecurityProblemItem_IESecurityZone final : public TtalvoSecurityProblemItem_Suggestion {
 public:
  explicit TtalvoSecurityProblemItem_IESecurityZone(TtalvoItemsFound* collection);
  std::string ClassName() const override { return "TtalvoSecurityProblemItem_IESecurityZone"; }
  static constexpr std::string_view kKindKey = "IESecurityZone";
  std::string KindKey() const override { return std::string(kKindKey); }
  std::string KindId() const override { return std::to_string(ZoneID); }

  void Assign(const TtalvoItemFound& source) override;
  std::string GetProblemName() override;
  std::string GetRepairDesc() override;
  std::string GetHash() override;
  void SaveTestSpecificData(pugi::xml_node node) override;
  void LoadTestSpecificData(pugi::xml_node node) override;
  //! rundll32.exe shell32.dll,Control_RunDLL Inetcpl.cpl,,1 (the Security page), restored.
  void DoOnSuggestionClick() override;

  int32_t ZoneID = 0;
  std::string ZoneName;
};

//! One web content zone: a problem when HKLM's "RecommendedLevel" is above the zone's
//! "CurrentLevel" (HKCU's, or HKLM's under the policy "Security_HKLM_only" = 1). Values of
//! another type read as missing. Nothing to repair.
class TtalvoSecurityHoleTest_IESecurityZone : public TtalvoSecurityHoleTest {
 public:
  TtalvoSecurityHoleTest_IESecurityZone(TtalvoSecurityProblemItems* problems,
                                        TtalvoSecurityProblemItems* ignored);
  std::string ClassName() const override { return "TtalvoSecurityHoleTest_IESecurityZone"; }
  void PerformTest() override;
  bool ListedInDetails() const override { return false; }
  //! Include in the value named by the zone's number of HKCU key\IESecurityZone.
  void LoadSettings(const std::string& key) override;
  void SaveSettings(const std::string& key) override;

  int32_t ZoneID = 0;
  std::string ZoneFriendlyName;

 protected:
  void SetZone(int32_t zoneId, std::string friendlyName);
};

class TtalvoSecurityHoleTest_IESecurityZone_Internet final
    : public TtalvoSecurityHoleTest_IESecurityZone {
 public:
  TtalvoSecurityHoleTest_IESecurityZone_Internet(TtalvoSecurityProblemItems* problems,
                                                 TtalvoSecurityProblemItems* ignored);
  std::string ClassName() const override {
    return "TtalvoSecurityHoleTest_IESecurityZone_Internet";
  }
};
class TtalvoSecurityHoleTest_IESecurityZone_LocalIntranet final
    : public TtalvoSecurityHoleTest_IESecurityZone {
 public:
  TtalvoSecurityHoleTest_IESecurityZone_LocalIntranet(TtalvoSecurityProblemItems* problems,
                                                      TtalvoSecurityProblemItems* ignored);
  std::string ClassName() const override {
    return "TtalvoSecurityHoleTest_IESecurityZone_LocalIntranet";
  }
};
class TtalvoSecurityHoleTest_IESecurityZone_TrustedSites final
    : public TtalvoSecurityHoleTest_IESecurityZone {
 public:
  TtalvoSecurityHoleTest_IESecurityZone_TrustedSites(TtalvoSecurityProblemItems* problems,
                                                     TtalvoSecurityProblemItems* ignored);
  std::string ClassName() const override {
    return "TtalvoSecurityHoleTest_IESecurityZone_TrustedSites";
  }
};
class TtalvoSecurityHoleTest_IESecurityZone_RestrictedSites final
    : public TtalvoSecurityHoleTest_IESecurityZone {
 public:
  TtalvoSecurityHoleTest_IESecurityZone_RestrictedSites(TtalvoSecurityProblemItems* problems,
                                                        TtalvoSecurityProblemItems* ignored);
  std::string ClassName() const override {
    return "TtalvoSecurityHoleTest_IESecurityZone_RestrictedSites";
  }
};

// ---- Trusted sites ----------------------------------------------------------------------------

//! A protocol value 2 under ZoneMap\Domains\<domain>\<subdomain>.
class TtalvoSecurityProblemItem_IETrustedSite final : public TtalvoSecurityProblemItem {
 public:
  explicit TtalvoSecurityProblemItem_IETrustedSite(TtalvoItemsFound* collection);
  std::string ClassName() const override { return "TtalvoSecurityProblemItem_IETrustedSite"; }
  std::string KindKey() const override { return ProblemKey; }
  std::string KindId() const override { return ValueName; }

  void Assign(const TtalvoItemFound& source) override;
  std::string GetProblemName() override;
  std::string GetHash() override;
  //! The base order, then TrustedURL without regard to case.
  int32_t DoCompare(TtalvoItemFound& with, int32_t column) override;
  void SaveTestSpecificData(pugi::xml_node node) override;
  void LoadTestSpecificData(pugi::xml_node node) override;

  std::string Key;         //!< the site's key below HKCU
  std::string ProblemKey;  //!< "IETrustedSite\<domain>\<subdomain>", the kind key
  std::string ValueName;   //!< the protocol
  std::string TrustedURL;  //!< <protocol>://<subdomain>.<domain>
};

class TtalvoSecurityHoleTest_IETrustedSites final : public TtalvoSecurityHoleTest {
 public:
  TtalvoSecurityHoleTest_IETrustedSites(TtalvoSecurityProblemItems* problems,
                                        TtalvoSecurityProblemItems* ignored);
  std::string ClassName() const override { return "TtalvoSecurityHoleTest_IETrustedSites"; }
  void PerformTest() override;
  //! Deletes the protocol value.
  void RepairProblem(TtalvoSecurityProblemItem* problem) override;
  void LoadSettings(const std::string& key) override { LoadIncludeFrom(key, "IETrustedSites"); }
  void SaveSettings(const std::string& key) override { SaveIncludeTo(key, "IETrustedSites"); }
};

// ---- Start page -------------------------------------------------------------------------------

class TtalvoSecurityProblemItem_IEStartPage final : public TtalvoSecurityProblemItem {
 public:
  explicit TtalvoSecurityProblemItem_IEStartPage(TtalvoItemsFound* collection);
  std::string ClassName() const override { return "TtalvoSecurityProblemItem_IEStartPage"; }
  static constexpr std::string_view kKindKey = "IEStartPage";
  std::string KindKey() const override { return std::string(kKindKey); }

  void Assign(const TtalvoItemFound& source) override;
  std::string GetProblemName() override;
  std::string GetRepairDesc() override;
  std::string GetHash() override;
  void SaveTestSpecificData(pugi::xml_node node) override;
  void LoadTestSpecificData(pugi::xml_node node) override;

  std::string StartPageURL;     //!< lower case
  std::string NewStartPageURL;  //!< the start page's reset address
};

//! HKCU's "Start Page" (HKLM's when HKCU has none), lower-cased, must be a default.
class TtalvoSecurityHoleTest_IEStartPage final : public TtalvoSecurityHoleTest {
 public:
  TtalvoSecurityHoleTest_IEStartPage(TtalvoSecurityProblemItems* problems,
                                     TtalvoSecurityProblemItems* ignored);
  std::string ClassName() const override { return "TtalvoSecurityHoleTest_IEStartPage"; }
  void PerformTest() override;
  //! HKCU's "Start Page" := the reset address (REG_EXPAND_SZ).
  void RepairProblem(TtalvoSecurityProblemItem* problem) override;
  void LoadSettings(const std::string& key) override { LoadIncludeFrom(key, "IEStartPage"); }
  void SaveSettings(const std::string& key) override { SaveIncludeTo(key, "IEStartPage"); }
};

// ---- Search pages -----------------------------------------------------------------------------

class TtalvoSecurityProblemItem_IESearchPage final : public TtalvoSecurityProblemItem {
 public:
  explicit TtalvoSecurityProblemItem_IESearchPage(TtalvoItemsFound* collection);
  std::string ClassName() const override { return "TtalvoSecurityProblemItem_IESearchPage"; }
  static constexpr std::string_view kKindKey = "IESearchPage";
  std::string KindKey() const override { return std::string(kKindKey); }
  std::string KindId() const override { return ValueName; }

  void Assign(const TtalvoItemFound& source) override;
  std::string GetProblemName() override;
  std::string GetRepairDesc() override;
  std::string GetHash() override;
  //! RootKey as its unsigned number; DisplayName and IsInSearchScopes are not stored.
  void SaveTestSpecificData(pugi::xml_node node) override;
  void LoadTestSpecificData(pugi::xml_node node) override;

  HKEY RootKey = 0;
  std::string Key;
  std::string ValueName;
  std::string URL;
  std::string NewURL;
  std::string PageDesc;
  std::string DisplayName;
  bool IsInSearchScopes = false;
};

//! The search button's page, the search page, the customized search and search assistant pages
//! and the default search provider must lie on a search-page domain.
class TtalvoSecurityHoleTest_IESearchPage final : public TtalvoSecurityHoleTest {
 public:
  TtalvoSecurityHoleTest_IESearchPage(TtalvoSecurityProblemItems* problems,
                                      TtalvoSecurityProblemItems* ignored);
  std::string ClassName() const override { return "TtalvoSecurityHoleTest_IESearchPage"; }
  void PerformTest() override;
  //! Writes the reset address; a search provider is replaced by the default scope (made when
  //! missing).
  void RepairProblem(TtalvoSecurityProblemItem* problem) override;
  void LoadSettings(const std::string& key) override { LoadIncludeFrom(key, "IESearchPage"); }
  void SaveSettings(const std::string& key) override { SaveIncludeTo(key, "IESearchPage"); }

 private:
  //! Files a finding when the value exists and is no default; false when it does not exist
  //! (or is not a string).
  bool CheckSearchValue(HKEY root, std::string_view key, std::string_view valueName,
                        bool inSearchScopes, std::string_view displayName,
                        std::string_view pageDesc, std::string_view resetURL);
};

}  // namespace nimbrel
