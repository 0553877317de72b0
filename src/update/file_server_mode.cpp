/*
 * Runs the file server between two changes of the main window's geometry. The form's sizes are
 * copied into a layout, the layout is widened and written back, and after the server returns the
 * same layout is restored and written back again.
 */
#include "update/file_server_mode.hpp"

namespace isp::update {

isp_proto::WindowLayout LayoutOf(const app::TispFORM& form) {
  isp_proto::WindowLayout l;
  l.left = form.Left;
  l.top = form.Top;
  l.width = form.Width;
  l.height = form.Height;
  l.versionWidth = form.Lver.place.width;
  l.statusWidth = form.Info1Place.width;
  l.pictureWidth = form.Info1PictureWidth;
  l.panelWidth = form.StatusBar1[0].width;
  return l;
}

void ApplyLayout(app::TispFORM& form, const isp_proto::WindowLayout& l) {
  form.Left = l.left;
  form.Top = l.top;
  form.Width = l.width;
  form.Height = l.height;
  form.Lver.place.width = l.versionWidth;
  form.Info1Place.width = l.statusWidth;
  form.Info1PictureWidth = l.pictureWidth;
  form.StatusBar1[0].width = l.panelWidth;
  // Called after all fields are set, so the listener sees the complete new geometry; a form
  // without a listener is allowed.
  if (form.OnChange) form.OnChange();
}

void ServeExpanderFiles(app::Application& app, link::Exchange& ex,
                        const std::filesystem::path& directory) {
  app::TispFORM& form = app.form();
  isp_proto::WindowWidening widening;
  isp_proto::WindowLayout layout = LayoutOf(form);
  widening.Widen(layout, app.ui().DesktopWorkArea());
  ApplyLayout(form, layout);

  isp_proto::FileServer server(app.status(), directory);
  server.Run(ex);

  // The widening object that changed the layout must also undo it.
  widening.Restore(layout);
  ApplyLayout(form, layout);
}

}  // namespace isp::update
