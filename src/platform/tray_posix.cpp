// The tray on Linux desktops: an Ayatana AppIndicator with a GTK 3 menu. It
// shows in a StatusNotifier host, or in an XEmbed tray when none runs.
//
// GTK belongs to the main thread. Changes made on other threads go through
// a queue that the main loop drains in order; each item keeps its own state
// (title, enabled, check mark) so that it can be read from any thread.
#include "platform/tray.h"

#ifdef AMBREL_HAVE_GTK

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "platform/system.h"

namespace ambrel {

namespace {

using namespace std::chrono_literals;

class GtkTray;

class GtkTrayItem : public TrayItem {
 public:
  GtkTrayItem(GtkTray& tray, bool checkbox, bool checked)
      : tray_(tray), checkbox_(checkbox), checked_(checked) {}

  void disable() override;
  void setTitle(const std::string& title) override;
  void setChecked(bool on) override EXCLUDES(mu_);
  bool checked() const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return checked_;
  }

  // Main thread only.
  GtkWidget* widget = nullptr;
  bool checkbox() const { return checkbox_; }

 private:
  GtkTray& tray_;
  const bool checkbox_;
  mutable Mutex mu_;
  bool checked_ GUARDED_BY(mu_);
};

class GtkTray : public Tray {
 public:
  GtkTray() {
    // The id names the icon for the desktop; the icon itself comes later.
    indicator_ = app_indicator_new("ambrel", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    menu_ = gtk_menu_new();
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    mainThread_ = std::this_thread::get_id();
  }

  void run(std::function<void()> ready, std::function<void()> exit) override {
    if (!begin(std::move(exit))) {
      finish();
      return;
    }
    // ready runs beside the loop; run() returns once it has returned too.
    TaskGroup start;
    if (!startReady(start, std::move(ready))) return;
    gtk_main();
    start.wait();
  }

  void setIcon(std::string_view ico) override {
    // The largest PNG image of the file, written out for the indicator.
    std::string_view best;
    int bestSize = 0;
    for (const IcoImage& img : icoImages(ico)) {
      if (img.png && img.width > bestSize) {
        best = img.data;
        bestSize = img.width;
      }
    }
    if (best.empty()) return;
    post([this, png = std::string(best)] {
      if (iconDir_.empty()) {
        std::string pattern = tempDir() + "/ambrel-tray-XXXXXX";
        if (!mkdtemp(pattern.data())) return;
        iconDir_ = pattern;
      }
      std::string path = iconDir_ + "/tray-" + std::to_string(++iconCount_) + ".png";
      if (!writeFile(path, png, false).ok()) return;
      app_indicator_set_icon_full(indicator_, path.c_str(), "Ambrel");
      if (!removed_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    });
  }

  void setTooltip(const std::string& text) override {
    // Hosts show the indicator's title as its tooltip.
    post([this, text] { app_indicator_set_title(indicator_, text.c_str()); });
  }

  TrayItem* addItem(const std::string& title, const std::string& tooltip) override {
    return add(title, tooltip, false, false);
  }

  TrayItem* addCheckbox(const std::string& title, const std::string& tooltip,
                        bool checked) override {
    return add(title, tooltip, true, checked);
  }

  void addSeparator() override {
    post([this] {
      GtkWidget* sep = gtk_separator_menu_item_new();
      gtk_widget_show(sep);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), sep);
    });
  }

  // Runs fn on the main loop, after everything posted before it.
  void post(std::function<void()> fn) EXCLUDES(queueMu_) {
    MutexLock lock(queueMu_);
    queue_.push_back(std::move(fn));
    if (queue_.size() == 1) g_idle_add(&GtkTray::drain, this);
  }

 protected:
  void removeIcon() override {
    auto hide = [this] {
      removed_ = true;
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      // Let the host see the change before the loop ends.
      while (gtk_events_pending()) gtk_main_iteration();
      if (!iconDir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(iconDir_, ec);
      }
    };
    if (std::this_thread::get_id() == mainThread_) {
      hide();
      return;
    }
    auto [done, close] = Context::withCancel(Context::background());
    post([hide, close = close] {
      hide();
      close();
    });
    // The loop may already be gone; then there is no icon to wait for.
    done->waitFor(2s);
  }

  void endLoop() override {
    post([] { gtk_main_quit(); });
  }

 private:
  friend class GtkTrayItem;

  static gboolean drain(gpointer self) {
    auto* tray = static_cast<GtkTray*>(self);
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock lock(tray->queueMu_);
        if (tray->queue_.empty()) return G_SOURCE_REMOVE;
        fn = std::move(tray->queue_.front());
      }
      fn();
      MutexLock lock(tray->queueMu_);
      tray->queue_.pop_front();
      // Something posted meanwhile is drained in this same round.
    }
  }

  // Sets a check mark from our side. GTK reports that as an activation too,
  // which activated() must not take for a click.
  void setMark(GtkWidget* w, bool on) {
    applying_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), on);
    applying_ = false;
  }

  static void activated(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<GtkTrayItem*>(data);
    auto* tray = static_cast<GtkTray*>(g_object_get_data(G_OBJECT(item->widget), "ambrel-tray"));
    if (tray->applying_) return;
    // GTK has flipped the mark already; the mark follows our state only.
    if (item->checkbox()) tray->setMark(item->widget, item->checked());
    tray->click(item);
  }

  TrayItem* add(const std::string& title, const std::string& tooltip, bool checkbox, bool checked)
      EXCLUDES(itemsMu_) {
    auto* item = new GtkTrayItem(*this, checkbox, checked);
    {
      MutexLock lock(itemsMu_);
      items_.emplace_back(item);
    }
    post([this, item, title, tooltip, checkbox, checked] {
      GtkWidget* w = checkbox ? gtk_check_menu_item_new_with_label(title.c_str())
                              : gtk_menu_item_new_with_label(title.c_str());
      // The handler isn't connected yet: this sets the mark without a click.
      if (checkbox) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked);
      if (!tooltip.empty()) gtk_widget_set_tooltip_text(w, tooltip.c_str());
      g_object_set_data(G_OBJECT(w), "ambrel-tray", this);
      item->widget = w;
      g_signal_connect(w, "activate", G_CALLBACK(&GtkTray::activated), item);
      gtk_widget_show(w);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    });
    return item;
  }

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::thread::id mainThread_;
  std::string iconDir_;    // main thread only
  int iconCount_ = 0;      // main thread only
  bool removed_ = false;   // main thread only
  bool applying_ = false;  // main thread only: setMark() is under way

  Mutex queueMu_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(queueMu_);  // front runs first

  Mutex itemsMu_;
  std::vector<std::unique_ptr<GtkTrayItem>> items_ GUARDED_BY(itemsMu_);
};

void GtkTrayItem::disable() {
  tray_.post([this] { gtk_widget_set_sensitive(widget, FALSE); });
}

void GtkTrayItem::setTitle(const std::string& title) {
  tray_.post([this, title] { gtk_menu_item_set_label(GTK_MENU_ITEM(widget), title.c_str()); });
}

void GtkTrayItem::setChecked(bool on) {
  {
    MutexLock lock(mu_);
    checked_ = on;
  }
  tray_.post([this, on] {
    if (checkbox_) tray_.setMark(widget, on);
  });
}

}  // namespace

std::shared_ptr<Tray> Tray::NewTray() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_shared<GtkTray>();
}

}  // namespace ambrel

#else  // a build without GTK

namespace ambrel {

std::shared_ptr<Tray> Tray::NewTray() {
  return nullptr;
}

}  // namespace ambrel

#endif
