#pragma once

#include <QWidget>

#include <bitset>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Domain/AppID.hpp"
#include "Domain/BrowserTab.hpp"
#include "MixerFeature/MixerViewModel.hpp"
#include "MixerFeature/SupportViewModel.hpp"
#include "MixerFeature/Views/FlagBinding.hpp"
#include "MixerFeature/Views/OpenURLAction.hpp"

class QFrame;
class QLabel;
class QVBoxLayout;

namespace velloran {

class AppRow;
class ExtensionInvitation;
class FooterView;
class PermissionBanner;
class TabRow;
class UpdateBanner;
class WelcomeCard;

// The user-defaults key that remembers that the welcome card was dismissed.
inline constexpr std::string_view kWelcomeDismissedKey = "isWelcomeDismissed";

// The whole content of the mixer window, from top to bottom: the update banner, the welcome card,
// the permission banner, a row for each application with its tabs and, under a browser, the
// invitation to install the extension (or, with no row, the empty-state label), a divider and
// the footer. 320 pixels wide, as tall as its content; nothing scrolls. At most 10,000 tab rows
// are shown, the first in order; a larger message leaves the rest out and says so in the log.
//
// It reads the two view models and redraws once per event-loop turn after any change of what it
// shows; rows are kept by identity and updated in place, so a slider being dragged is never
// rebuilt. Every control reaches exactly one operation of a view model (or opens a page).
class MixerView : public QWidget {
 public:
  static constexpr int kWidth = 320;

  MixerView(MixerViewModel& viewModel, SupportViewModel& support, FlagBinding isWelcomeDismissed,
            OpenURLAction openURL = {}, QWidget* parent = nullptr);
  ~MixerView() override;

  // The parts shown now, top to bottom, for tests and the renderer.
  std::vector<QWidget*> shownParts() const;
  // The height the content needs at the window's width.
  int contentHeight() const;
  QSize sizeHint() const override;
  // Whether a redraw is waiting for the event loop.
  bool isRefreshPending() const { return isRefreshPending_; }

 protected:
  void showEvent(QShowEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  enum Section { bannerSection, welcomeSection, rowSection, footerSection, sectionCount };
  using Sections = std::bitset<sectionCount>;

  // The steps of making the window: its parts in their places, their controls wired to the view
  // models' operations, and redraws after the view models' changes.
  void arrangeParts();
  void connectActions();
  void observeModels();

  void markDirty(Sections sections);
  void refresh();
  void refreshBanners();
  void refreshWelcome();
  void refreshRows();
  void refreshFooter();
  void fitHeight();
  // The group that the row at `index` of the rows' order sits in, made if need be.
  QWidget* rowGroup(std::size_t index);

  MixerViewModel& viewModel_;
  SupportViewModel& support_;
  FlagBinding isWelcomeDismissed_;
  OpenURLAction openURL_;

  QVBoxLayout* stack_;
  UpdateBanner* updateBanner_;
  WelcomeCard* welcomeCard_;
  PermissionBanner* permissionBanner_;
  QWidget* rowsArea_;
  QVBoxLayout* rowsLayout_;
  // The groups that hold the rows, a hundred each, in their order; those past the rows hidden.
  std::vector<QWidget*> rowGroups_;
  QWidget* emptyState_;
  QFrame* divider_;
  FooterView* footer_;

  std::unordered_map<AppID, AppRow*> appRows_;
  std::unordered_map<BrowserTab::ID, TabRow*> tabRows_;
  std::unordered_map<AppID, ExtensionInvitation*> invitations_;
  // The controls that Tab visits, in their order on screen, made at each redraw.
  std::vector<QWidget*> focusChain_;

  // Whether the last redraw left tabs out, beyond the rows the window shows at most.
  bool isLeavingOutTabs_ = false;
  Sections dirty_;
  bool isRefreshPending_ = false;

  // Declared last, so that they end first: no notification reaches a half-destroyed view.
  Observable<MixerViewModel::Field>::Subscription mixerSubscription_;
  Observable<SupportViewModel::Field>::Subscription supportSubscription_;
  std::shared_ptr<void> welcomeFlagObservation_;
};

}  // namespace velloran
