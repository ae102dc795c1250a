/*
 * Builds the window's application record and switches its dialogs. create applies the stored
 * settings to the node, builds a first status view, and hands a clone of it to a detached
 * refresher thread, so the first frame already has a view to draw.
 */
#include "gui/gui_app.h"

#include <span>

#include "gui/fonts.h"
#include "gui/settings.h"
#include "gui/text_field.h"
#include "gui/theme.h"
#include "platform/thread.h"

namespace klov {
namespace assets {
extern const std::span<const std::uint8_t> coin_png;
}

std::unique_ptr<GuiApp> GuiApp::create(const CreationContext& ctx, NodeHandle node) {
  install_fonts();
  apply_klov_style();

  const Settings settings = read_settings(node->data_dir);
  apply_settings(*node, settings);

  std::unique_ptr<GuiApp> app(new GuiApp(make_result_channel()));
  app->generate = settings.generate;
  app->threads = settings.threads;
  app->phrase_seen = settings.phrase_seen;
  // run_gui decoded the same picture before the window opened.
  if (auto coin = decode_png(assets::coin_png); coin && ctx.load_texture)
    app->coin_texture = ctx.load_texture(*coin);

  HistoryKey key;
  app->view = build_status_view(*node, key, StatusView{});
  app->status = std::make_shared<SharedStatus>(app->view.clone());
  app->window = ctx.window;
  // The parameter is moved from only after its last use above; the thread takes its copy from
  // app->node.
  app->node = std::move(node);
  // The lambda captures its own handles and not the app pointer, since a detached thread may
  // outlive the record.
  spawn_detached([node = app->node, status = app->status, window = app->window] {
    status_refresh_loop(node, status, window);
  });
  return app;
}

void GuiApp::open_dialog(Dialog next) {
  // Wiped before the new dialog is stored, so a secret typed into one dialog does not carry over
  // to the next.
  for (SecretText* secret : {&passphrase, &new_passphrase, &new_passphrase_again, &restore_words})
    secret->wipe();
  error.clear();
  forget_text_input();
  dialog = std::move(next);
  // A newly shown dialog sizes itself from the frame after its first.
  if (window) window->request_repaint_after(std::chrono::milliseconds(0));
}

void GuiApp::save_settings() {
  write_settings(node->data_dir, Settings{generate, threads, phrase_seen});
}

}  // namespace klov
