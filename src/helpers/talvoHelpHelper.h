// Opening the help for a topic: on the web (the maker's help page) or the program's local help,
// as the product's installed-products settings say.
#pragma once

#include <functional>

namespace nimbrel {

class TtalvoHelpHelper {
 public:
  //! Reads uwh, ulh and uloh from HKLM\software\talvo\Installed Products\{55FD1D5A-...}: 1 is
  //! true, any other value or a missing one false.
  static void SetHelpPropVars();
  //! Opens the help for helpId: the web help page when uwh (and online, or offline without local
  //! help), else the local help when ulh or uloh, else nothing. The settings are read on the first
  //! call.
  static void CallHelp(int helpId);

  static bool UseWebHelp();
  static bool UseLocalHelp();
  static bool UseLocalHelpOnline();
  //! Set when a help request found no connection.
  static bool OfflineHelp();

  //! Shows the local help for a topic (the window layer installs it; nothing without one).
  static void SetLocalHelpHandler(std::function<void(int helpId)> handler);
  //! Whether the internet is reachable (IsInternetReachable(1500, true) without one).
  static void SetOnlineCheck(std::function<bool()> check);
  //! Forgets the settings read (for tests).
  static void Reset();
};

}  // namespace nimbrel
