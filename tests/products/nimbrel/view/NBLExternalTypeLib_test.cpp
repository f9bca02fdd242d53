/*
 * Follows a page's script call into native code: a method is found by name in an interface
 * description, BindExternalCall turns the JSON arguments into a bound call or refuses it, and a
 * handler's Invoke forwards the call to the object behind it. The tests take these steps in that
 * order: the description, then binding alone, then both joined, with recording classes in place of
 * the windows. Invoke needs a bound call, so the joined test dereferences the binding result and
 * depends on names and arguments that bind.
 */
#include "products/nimbrel/view/NBLExternalTypeLib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "products/nimbrel/view/NBLViewExtHandler.h"

namespace nimbrel {
namespace {

// Vectors are compared whole, so the order of declaration counts as well as each name and id.
TEST(NBLExternalTypeLibTest, TheLibrarysMethods) {
  const auto& view = NBLViewExternalInterface();
  std::vector<std::pair<std::string, int>> ids;
  for (const auto& m : view.Methods) ids.emplace_back(std::string(m.Name), m.DispId);
  EXPECT_EQ(ids, (std::vector<std::pair<std::string, int>>{{"DoOnCancel", 201},
                                                           {"DoOnPageReady", 202},
                                                           {"DoOnFixNow", 203},
                                                           {"DoOnSkipTool", 204},
                                                           {"DoOnVisitWebsite", 205}}));
  EXPECT_EQ(VKTToasterExternalInterface().Methods.size(), 3u);
  // Two failed lookups would also compare equal; the id check below shows that an entry was found
  // although the capital S differs from the declared name.
  EXPECT_EQ(FindExternalMethod(view, "DoOnVisitWebSite"),
            FindExternalMethod(view, "doonvisitwebsite"));
  EXPECT_EQ(FindExternalMethod(view, "DoOnVisitWebSite")->DispId, 205);
  // This method belongs to the toaster's interface, so a lookup must stay within the interface it
  // is given.
  EXPECT_EQ(FindExternalMethod(view, "DismissToaster"), nullptr);
}

// A page's call as the host binds it: names in any case, defaults filled in, arguments converted
// like automation converts them, and refusals that reach nothing.
TEST(NBLExternalTypeLibTest, BindingCalls) {
  struct Case {
    bool toaster;
    std::string name;
    nlohmann::json args;
    std::optional<nlohmann::json> bound;  // the arguments the method receives; nullopt: refused
  };
  using J = nlohmann::json;
  // J{...} builds the argument array. A missing or null argument of DismissToaster becomes 80,
  // "12" becomes 12 and 2.6 rounds to 3, while "x" is no number and 1e12 exceeds a 32-bit integer,
  // so both are refused. Text parameters accept 42 as "42" but no object. Too many arguments are
  // refused, as is leaving out one that has no default.
  const std::vector<Case> cases = {
      {false, "DoOnPageReady", J::array(), J::array()},
      {false, "doonpageready", J::array(), J::array()},
      {false, "DoOnVisitWebSite", J{"http://a.invalid/"}, J{"http://a.invalid/"}},
      {false, "DoOnVisitWebsite", J{42}, J{"42"}},
      {false, "DoOnVisitWebsite", J::array(), std::nullopt},
      {false, "DoOnVisitWebsite", J{"a", "b"}, std::nullopt},
      {false, "DoOnVisitWebsite", J{J::object()}, std::nullopt},
      {false, "DoOnPageReady", J{1}, std::nullopt},
      {false, "getProductSku", J::array(), std::nullopt},
      {true, "DismissToaster", J::array(), J{80}},
      {true, "dismisstoaster", J{J(nullptr)}, J{80}},
      {true, "DismissToaster", J{5}, J{5}},
      {true, "DismissToaster", J{"12"}, J{12}},
      {true, "DismissToaster", J{2.6}, J{3}},
      {true, "DismissToaster", J{"x"}, std::nullopt},
      {true, "DismissToaster", J{1e12}, std::nullopt},
      {true, "LaunchNBL", J::array(), J{""}},
      {true, "LaunchNBL", J{"/scan"}, J{"/scan"}},
  };
  for (const Case& c : cases) {
    const auto& intf = c.toaster ? VKTToasterExternalInterface() : NBLViewExternalInterface();
    std::string why;
    auto call = BindExternalCall(intf, c.name, c.args, why);
    // Stops on a mismatch, so a call that did bind guarantees that c.bound holds a value to
    // dereference below.
    ASSERT_EQ(call.has_value(), c.bound.has_value())
        << c.name << " " << c.args.dump() << " " << why;
    if (call) {
      EXPECT_EQ(J(call->Args), *c.bound) << c.name << " " << c.args.dump();
    }
  }
}

// Logs each call with its argument as one string, so a single comparison covers which methods ran,
// in what order and with what.
class RecordingView final : public INBLViewExternalHandler {
 public:
  void DoOnCancel() override { calls.push_back("cancel"); }
  void DoOnPageReady() override { calls.push_back("ready"); }
  void DoOnFixNow() override { calls.push_back("fix"); }
  void DoOnSkipTool() override { calls.push_back("skip"); }
  void DoOnVisitWebsite(const std::string& url) override { calls.push_back("visit " + url); }
  std::vector<std::string> calls;
};

class RecordingToaster final : public IVKTToasterExternalHandler {
 public:
  void DoOnVisitWebsite(const std::string& url) override { calls.push_back("visit " + url); }
  void DismissToaster(int hours) override { calls.push_back("dismiss " + std::to_string(hours)); }
  void LaunchNBL(const std::string& p) override { calls.push_back("launch " + p); }
  std::vector<std::string> calls;
};

// Handlers receive the bound call, not the page's spelling: "DoOnVisitWebSite" still arrives as
// "visit u".
TEST(NBLExternalTypeLibTest, HandlersForwardByDispatchId) {
  RecordingView view;
  TNBLViewExternalHandler viewHandler(&view);
  RecordingToaster toaster;
  TNBLToasterExternalHandler toasterHandler(&toaster);
  std::string why;
  for (const char* name : {"DoOnCancel", "DoOnPageReady", "DoOnFixNow", "DoOnSkipTool"}) {
    viewHandler.Invoke(*BindExternalCall(NBLViewExternalInterface(), name, {}, why));
  }
  viewHandler.Invoke(*BindExternalCall(NBLViewExternalInterface(), "DoOnVisitWebSite", {"u"}, why));
  toasterHandler.Invoke(
      *BindExternalCall(VKTToasterExternalInterface(), "DismissToaster", {}, why));
  toasterHandler.Invoke(*BindExternalCall(VKTToasterExternalInterface(), "LaunchNBL", {}, why));
  toasterHandler.Invoke(
      *BindExternalCall(VKTToasterExternalInterface(), "DoOnVisitWebsite", {"p"}, why));
  EXPECT_EQ(view.calls, (std::vector<std::string>{"cancel", "ready", "fix", "skip", "visit u"}));
  // Defaults filled in at binding reach the method: 80 for the dismissal, and an empty string that
  // leaves "launch " with its trailing space.
  EXPECT_EQ(toaster.calls, (std::vector<std::string>{"dismiss 80", "launch ", "visit p"}));
  // Without a window behind it the object does nothing.
  TNBLViewExternalHandler none(nullptr);
  // Binding needs no handler and succeeds here, so the null pointer is met only inside Invoke.
  EXPECT_NO_THROW(
      none.Invoke(*BindExternalCall(NBLViewExternalInterface(), "DoOnFixNow", {}, why)));
}

}  // namespace
}  // namespace nimbrel
