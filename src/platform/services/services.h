// The Service Control Manager of the examined machine, as a Windows program calls it
// (OpenSCManager, OpenService, QueryServiceStatus, ControlService, StartService,
// ChangeServiceConfig, DeleteService, CreateService, EnumServicesStatus, LockServiceDatabase).
//
//   configuration   HKLM\SYSTEM\CurrentControlSet\Services\<name>, as Windows keeps it: Type,
//                   Start, ErrorControl, ImagePath, DisplayName, Description, ObjectName, Group,
//                   DependOnService, DelayedAutostart, Parameters\ServiceDll, DeleteFlag
//   run state       machine.json "services" (a bare state number, or an object with the controls
//                   the service accepts and its wait hint; see docs/services.md)
//   database lock   <machine>/run/scm-database.lock (an flock, released when its holder ends)
//
// No service program runs here: a start checks what Windows checks (the service is not disabled,
// its program file exists, its dependencies start) and moves the run state; a control moves it
// as the service would answer. A service with a wait hint passes through the pending state for
// that long. Every change of the run state is written back to machine.json atomically; every
// change of the configuration is committed to the SYSTEM hive at once.
//
// Each call returns a Win32 status (svcerr::Success or the error Windows gives), never throws.
// Rights: a user without administrator rights (machine.json isAdmin false, not the system
// account) may connect, enumerate, query and interrogate; anything that changes a service or
// the database is refused with AccessDenied when the handle is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::platform {

//! A handle of the manager, of one service or of the database lock; 0 is no handle.
using SC_HANDLE = uint32_t;
using SC_LOCK = uint32_t;

//! Win32 status numbers of the service calls.
namespace svcerr {
constexpr uint32_t Success = 0;
constexpr uint32_t FileNotFound = 2;  // the service's program file is missing
constexpr uint32_t AccessDenied = 5;
constexpr uint32_t InvalidHandle = 6;
constexpr uint32_t InvalidParameter = 87;
constexpr uint32_t InvalidName = 123;
constexpr uint32_t InvalidLevel = 124;  // the information level is unknown here
constexpr uint32_t DependentServicesRunning = 1051;
constexpr uint32_t InvalidServiceControl = 1052;  // the service does not accept the control
constexpr uint32_t DatabaseLocked = 1055;
constexpr uint32_t ServiceAlreadyRunning = 1056;
constexpr uint32_t ServiceDisabled = 1058;
constexpr uint32_t CircularDependency = 1059;
constexpr uint32_t ServiceDoesNotExist = 1060;
constexpr uint32_t ServiceCannotAcceptCtrl = 1061;  // the service is in a pending state
constexpr uint32_t ServiceNotActive = 1062;
constexpr uint32_t DatabaseDoesNotExist = 1065;
constexpr uint32_t ServiceDependencyFail = 1068;
constexpr uint32_t InvalidServiceLock = 1071;
constexpr uint32_t ServiceMarkedForDelete = 1072;
constexpr uint32_t ServiceExists = 1073;
constexpr uint32_t DuplicateServiceName = 1078;
constexpr uint32_t RpcServerUnavailable = 1722;  // a remote computer: none can be reached
}  // namespace svcerr

//! Rights of the manager handle (SC_MANAGER_*).
namespace scmaccess {
constexpr uint32_t Connect = 0x0001;
constexpr uint32_t CreateService = 0x0002;
constexpr uint32_t EnumerateService = 0x0004;
constexpr uint32_t Lock = 0x0008;
constexpr uint32_t QueryLockStatus = 0x0010;
constexpr uint32_t ModifyBootConfig = 0x0020;
constexpr uint32_t AllAccess = 0xF003F;
}  // namespace scmaccess

//! Rights of a service handle (SERVICE_*).
namespace svcaccess {
constexpr uint32_t QueryConfig = 0x0001;
constexpr uint32_t ChangeConfig = 0x0002;
constexpr uint32_t QueryStatus = 0x0004;
constexpr uint32_t EnumerateDependents = 0x0008;
constexpr uint32_t Start = 0x0010;
constexpr uint32_t Stop = 0x0020;
constexpr uint32_t PauseContinue = 0x0040;
constexpr uint32_t Interrogate = 0x0080;
constexpr uint32_t UserDefinedControl = 0x0100;
constexpr uint32_t Delete = 0x00010000;
constexpr uint32_t ReadControl = 0x00020000;
constexpr uint32_t WriteDac = 0x00040000;
constexpr uint32_t WriteOwner = 0x00080000;
constexpr uint32_t AllAccess = 0xF01FF;
constexpr uint32_t MaximumAllowed = 0x02000000;
constexpr uint32_t GenericAll = 0x10000000;
constexpr uint32_t GenericExecute = 0x20000000;
constexpr uint32_t GenericWrite = 0x40000000;
constexpr uint32_t GenericRead = 0x80000000;
}  // namespace svcaccess

//! Service types (SERVICE_KERNEL_DRIVER ...), start types, states, controls and accepted
//! controls as Windows numbers them.
namespace svctype {
constexpr uint32_t KernelDriver = 0x01;
constexpr uint32_t FileSystemDriver = 0x02;
constexpr uint32_t Adapter = 0x04;
constexpr uint32_t RecognizerDriver = 0x08;
constexpr uint32_t Driver = 0x0B;
constexpr uint32_t Win32OwnProcess = 0x10;
constexpr uint32_t Win32ShareProcess = 0x20;
constexpr uint32_t Win32 = 0x30;
constexpr uint32_t InteractiveProcess = 0x100;
constexpr uint32_t All = 0x13F;
}  // namespace svctype
namespace svcstart {
constexpr uint32_t Boot = 0;
constexpr uint32_t System = 1;
constexpr uint32_t Auto = 2;
constexpr uint32_t Demand = 3;
constexpr uint32_t Disabled = 4;
}  // namespace svcstart
namespace svcstate {
constexpr uint32_t Stopped = 1;
constexpr uint32_t StartPending = 2;
constexpr uint32_t StopPending = 3;
constexpr uint32_t Running = 4;
constexpr uint32_t ContinuePending = 5;
constexpr uint32_t PausePending = 6;
constexpr uint32_t Paused = 7;
//! Enumeration filters (SERVICE_ACTIVE, SERVICE_INACTIVE, SERVICE_STATE_ALL).
constexpr uint32_t FilterActive = 1;
constexpr uint32_t FilterInactive = 2;
constexpr uint32_t FilterAll = 3;
}  // namespace svcstate
namespace svccontrol {
constexpr uint32_t Stop = 1;
constexpr uint32_t Pause = 2;
constexpr uint32_t Continue = 3;
constexpr uint32_t Interrogate = 4;
}  // namespace svccontrol
namespace svcaccept {
constexpr uint32_t Stop = 0x1;
constexpr uint32_t PauseContinue = 0x2;
constexpr uint32_t Shutdown = 0x4;
}  // namespace svcaccept
//! SERVICE_NO_CHANGE for the numbers of scChangeConfig.
constexpr uint32_t kServiceNoChange = 0xFFFFFFFF;

//! SERVICE_STATUS.
struct ServiceStatus {
  uint32_t serviceType = 0;
  uint32_t currentState = 0;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

//! QUERY_SERVICE_CONFIG.
struct ServiceConfig {
  uint32_t serviceType = 0;
  uint32_t startType = svcstart::Demand;
  uint32_t errorControl = 1;
  std::string binaryPathName;  //!< ImagePath as stored (unexpanded)
  std::string loadOrderGroup;
  uint32_t tagId = 0;
  //! DependOnService names, then DependOnGroup names with a leading "+".
  std::vector<std::string> dependencies;
  std::string serviceStartName;  //!< ObjectName
  std::string displayName;       //!< DisplayName, or the service name when it has none
};

//! ENUM_SERVICE_STATUS.
struct EnumServiceStatus {
  std::string serviceName;  //!< the key's name as stored
  std::string displayName;
  ServiceStatus status;
};

//! What scCreateService writes.
struct ServiceCreateInfo {
  std::string serviceName;
  std::string displayName;  //!< empty: the service name
  uint32_t desiredAccess = svcaccess::AllAccess;
  uint32_t serviceType = svctype::Win32OwnProcess;
  uint32_t startType = svcstart::Demand;
  uint32_t errorControl = 1;
  std::string binaryPathName;
  std::string loadOrderGroup;
  std::vector<std::string> dependencies;
  std::string serviceStartName;  //!< empty: LocalSystem
};

//! What scChangeConfig changes: the numbers unless kServiceNoChange, the texts when given.
struct ServiceConfigChange {
  uint32_t serviceType = kServiceNoChange;
  uint32_t startType = kServiceNoChange;
  uint32_t errorControl = kServiceNoChange;
  std::optional<std::string> binaryPathName;
  std::optional<std::string> loadOrderGroup;
  std::optional<std::vector<std::string>> dependencies;
  std::optional<std::string> serviceStartName;
  std::optional<std::string> displayName;
};

//! QUERY_SERVICE_LOCK_STATUS.
struct ServiceLockStatus {
  bool isLocked = false;
  std::string lockOwner;      //!< "pid <n>" of the holder, when it is known
  uint32_t lockDuration = 0;  //!< seconds
};

// ---- The manager and its handles ----------------------------------------------------------

//! OpenSCManager: machineName empty, the machine's own computer name, or "\\" and that name is
//! the local manager (any other computer: RpcServerUnavailable); databaseName empty or
//! "ServicesActive" (else DatabaseDoesNotExist).
uint32_t scOpenManager(std::string_view machineName, std::string_view databaseName,
                       uint32_t desiredAccess, SC_HANDLE* result);
//! OpenService by the service's key name (case-insensitive); ServiceDoesNotExist without a key.
uint32_t scOpenService(SC_HANDLE manager, std::string_view serviceName, uint32_t desiredAccess,
                       SC_HANDLE* result);
//! CloseServiceHandle. Closing the last handle of a service that is marked for deletion and
//! stopped removes its key.
uint32_t scCloseHandle(SC_HANDLE handle);

// ---- Queries ------------------------------------------------------------------------------

uint32_t scQueryStatus(SC_HANDLE service, ServiceStatus& status);
uint32_t scQueryConfig(SC_HANDLE service, ServiceConfig& config);
//! QueryServiceConfig2 SERVICE_CONFIG_DESCRIPTION: the Description value (empty when none).
uint32_t scQueryDescription(SC_HANDLE service, std::string& description);
//! QueryServiceConfig2 SERVICE_CONFIG_DELAYED_AUTO_START_INFO: DelayedAutostart is not 0.
//! InvalidLevel before Windows Vista, which has no delayed start.
uint32_t scQueryDelayedAutoStart(SC_HANDLE service, bool& delayed);
//! What a listing asks of each service, read with one look at its handle and key: the
//! configuration (as scQueryConfig), the description (as scQueryDescription) and the delayed
//! start, whose status (delayedStatus) is what scQueryDelayedAutoStart would answer.
struct ServiceDetails {
  ServiceConfig config;
  std::string description;
  uint32_t delayedStatus = 0;
  bool delayed = false;
};
//! scQueryConfig, scQueryDescription and scQueryDelayedAutoStart in one call; the status is
//! scQueryConfig's (details is filled only on success).
uint32_t scQueryDetails(SC_HANDLE service, ServiceDetails& details);
//! The ServiceDll of a shared-process service: Parameters\ServiceDll, else ServiceDll of the
//! service key (unexpanded; empty when neither is set).
uint32_t scQueryServiceDll(SC_HANDLE service, std::string& serviceDll);
//! EnumServicesStatus: every service whose type matches serviceType (svctype::Win32,
//! svctype::Driver, ...) and whose state matches serviceState (svcstate::Filter...), in the
//! order of the Services key.
uint32_t scEnumServices(SC_HANDLE manager, uint32_t serviceType, uint32_t serviceState,
                        std::vector<EnumServiceStatus>& services);
//! An enumerated service with what a listing asks of it.
struct EnumServiceDetails {
  EnumServiceStatus listed;
  ServiceDetails details;
};
//! scEnumServices with scQueryDetails of each service listed, read with one look at each key:
//! what a listing gets that opens each service it enumerates for query (a right every user
//! has), asks its details and closes it; a service marked for deletion that is stopped and no
//! longer open goes afterwards, as at that close.
uint32_t scEnumServiceDetails(SC_HANDLE manager, uint32_t serviceType, uint32_t serviceState,
                              std::vector<EnumServiceDetails>& services);
//! EnumDependentServices: the services that depend on this one (their DependOnService names
//! it), in the state filter.
uint32_t scEnumDependentServices(SC_HANDLE service, uint32_t serviceState,
                                 std::vector<EnumServiceStatus>& services);

// ---- Changes ------------------------------------------------------------------------------

//! StartService: ServiceDisabled for start type 4, ServiceAlreadyRunning unless stopped,
//! ServiceMarkedForDelete, DatabaseLocked while another holder has the lock, FileNotFound when
//! the program file (or the ServiceDll of a shared-process service) is missing,
//! ServiceDependencyFail when a service it depends on cannot start (the others are started
//! first).
uint32_t scStartService(SC_HANDLE service, const std::vector<std::string>& arguments = {});
//! ControlService: stop, pause, continue, interrogate; status receives the state afterwards.
//! ServiceNotActive for a stopped service, ServiceCannotAcceptCtrl while pending,
//! InvalidServiceControl for a control the service does not accept, DependentServicesRunning
//! for a stop while a service that depends on it is not stopped.
uint32_t scControlService(SC_HANDLE service, uint32_t control, ServiceStatus& status);
//! ChangeServiceConfig: writes what changes into the service's key.
uint32_t scChangeConfig(SC_HANDLE service, const ServiceConfigChange& change);
//! DeleteService: marks the service for deletion (DeleteFlag 1); a second call answers
//! ServiceMarkedForDelete. The key goes once the service is stopped and its last handle closed.
uint32_t scDeleteService(SC_HANDLE service);
//! CreateService: ServiceExists when the name is taken, DuplicateServiceName when the display
//! name is another service's name or display name, ServiceMarkedForDelete for a marked name.
uint32_t scCreateService(SC_HANDLE manager, const ServiceCreateInfo& info, SC_HANDLE* result);

// ---- The database lock --------------------------------------------------------------------

//! LockServiceDatabase: DatabaseLocked while any holder (this process included) has it.
uint32_t scLockDatabase(SC_HANDLE manager, SC_LOCK* lock);
uint32_t scUnlockDatabase(SC_LOCK lock);
uint32_t scQueryLockStatus(SC_HANDLE manager, ServiceLockStatus& status);

//! The key path of a service below HKEY_LOCAL_MACHINE.
std::string serviceKeyPath(std::string_view serviceName);

}  // namespace nimbrel::platform
