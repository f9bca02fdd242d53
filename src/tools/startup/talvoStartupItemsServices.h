// The Win32 services of the Service Control Manager as startup entries (database
// "ServicesActive"): disabling keeps the start type and sets it to disabled, enabling gives the
// kept one back (automatic or manual); start, stop, pause and continue are controls with a polled
// wait. A service run by the shared service host (svchost.exe) also carries the file summary of its
// service DLL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/services/services.h"
#include "tools/startup/talvoStartupItems2.h"

namespace nimbrel {

class TtalvoStartupItemServices : public TtalvoStartupItemBase {
  NIMBREL_STARTUP_ITEM_CLASS(TtalvoStartupItemServices)
 public:
  TtalvoStartupItemServices();

  HKEY GetRootKey() const override;
  std::string GetInternalName() const override { return "talvoStartupItemSevices"; }
  std::string GetSourceName() const override { return "Installed Services"; }
  std::string GetSourceDisplayName() const override { return "Background service"; }
  std::string GetDescription() const override { return "Services"; }
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefService;
  }
  void Scan(const TtalvoStartupNewItemEvent& onNewItem,
            std::string_view remoteMachineName) const override;

  const std::string& ServiceName() const { return FServiceName; }
  void SetServiceName(std::string_view name) { FServiceName = name; }
  const std::string& DisplayName() const { return FDisplayName; }
  void SetDisplayName(std::string_view name) { FDisplayName = name; }
  bool IsAutomatic() const { return FIsAutomatic; }
  //! Changes the service's start type to automatic or manual (see the .cpp).
  void SetIsAutomatic(bool value);
  //! The flag as stored (a recreated entry), without changing the service.
  void SetIsAutomaticField(bool value) { FIsAutomatic = value; }
  bool IsDelayed() const { return fIsDelayed; }

  void Enable() override;
  void Disable() override;
  void Start(const TtalvoProgressCallback& progress = {}) override;
  void Stop(const TtalvoProgressCallback& progress = {}) override;
  void Delete() override;
  //! Services are never blocked.
  void DeleteAndBlock() override {}
  void SaveToXMLNode(pugi::xml_node node) override;
  void PauseService(const TtalvoProgressCallback& progress = {});
  void ContinueService(const TtalvoProgressCallback& progress = {});

  //! Waits (polling every 100 ms) until the service reaches state, at most its wait hint
  //! (between 1 and 60 seconds); true when it did.
  static bool WaitFor(platform::SC_HANDLE service, uint32_t state,
                      const TtalvoProgressCallback& progress);
  //! The longest WaitFor waits for a wait hint, in milliseconds.
  static uint32_t WaitTimeout(uint32_t waitHint);
  //! Creates (and unless disabled starts) an own-process service for the command line, named
  //! after its file part ("_1", "_2", ... when taken); true when it was created and started.
  bool NewEntry(std::string_view remoteMachineName, std::string_view fullCommandLine,
                std::string_view description, TJclServiceStartType startupMode) const;

 protected:
  void ApplyProfileTo(TtalvoStartupItemBase& live) override;
  //! "Unable to complete the operation" with the display name.
  [[noreturn]] void FailService() const;

  std::string FServiceName;
  std::string FDisplayName;
  bool FIsAutomatic = false;
  bool fIsDelayed = false;
};

class TtalvoStartupItemSVCHostService : public TtalvoStartupItemServices {
  NIMBREL_STARTUP_ITEM_CLASS(TtalvoStartupItemSVCHostService)
 public:
  TtalvoStartupItemSVCHostService();
  TStartupReferenceType GetReferenceType() const override {
    return TStartupReferenceType::stRefSVCHostService;
  }
  TtalvoFileSummary& ServiceDLLFileSummary() { return *fDLLFileSummary; }
  const TtalvoFileSummary& ServiceDLLFileSummary() const { return *fDLLFileSummary; }

 private:
  std::unique_ptr<TtalvoFileSummary> fDLLFileSummary;
};

//! Where Disable keeps the start type each service had (below HKEY_CURRENT_USER, beside the
//! disabled copies of the registry sources): one DWORD value per service name. Enable gives it
//! back and forgets it, and so does Delete.
std::string DisabledServicesKeyPath();

//! The ServiceDll of a service: "Parameters\ServiceDll", else "ServiceDll" of its key.
std::string ServiceDllOf(std::string_view serviceName);

}  // namespace nimbrel
