#include "Platform/Workspace/Workspace.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include <QDesktopServices>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QStringList>
#include <QSvgRenderer>
#include <QUrl>

#include "Platform/Foundation/AppLogger.hpp"
#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Workspace/DesktopTools.hpp"
#include "Platform/Workspace/QtText.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

// Icons are drawn at most this large, so that a huge image file costs no more than a normal one.
constexpr int kIconPixels = 256;

// The scheme of the other platform's System Settings addresses.
constexpr std::string_view kSystemSettingsScheme = "x-apple.systempreferences";

const Logger& workspaceLogger() {
  static const Logger& log = makeAppLogger("Workspace");
  return log;
}

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool openSystemSettings(const URL& url) {
  const auto tool =
      desktoptools::soundSettings(environment("XDG_CURRENT_DESKTOP"), environment("PATH"));
  if (tool && desktoptools::startDetached(*tool)) return true;
  workspaceLogger().error("Can't open %s: no sound settings of the desktop '%s' could be started",
                          url.absoluteString(), std::string(environment("XDG_CURRENT_DESKTOP")));
  return false;
}

QImage readIcon(const fs::path& file) {
  if (!fs::is_regular_file(file)) return {};
  QImageReader reader(qt(file.string()));
  const QSize size = reader.size();
  if (size.isValid() && (size.width() > kIconPixels || size.height() > kIconPixels)) {
    reader.setScaledSize(size.scaled(kIconPixels, kIconPixels, Qt::KeepAspectRatio));
  } else if (!size.isValid()) {
    // Scalable formats report no size of their own.
    reader.setScaledSize(QSize(kIconPixels, kIconPixels));
  }
  return reader.read();
}

// The bundle's own icon: "CFBundleIconFile" among its resources, as named or, without an
// extension, with one of the extensions an icon file has.
QImage bundleIcon(const std::string& path) {
  std::error_code error;
  if (!fs::is_directory(path, error)) return {};
  const auto bundle = Bundle::at(URL::fileURL(path, true));
  if (!bundle) return {};
  const auto name = bundle->infoDictionaryString("CFBundleIconFile");
  if (!name || name->empty()) return {};
  const fs::path file = *name;
  // The name is a file inside the resources, never a path elsewhere.
  if (file.has_parent_path() || file.filename() != file) return {};
  const fs::path resources = bundle->resourceURL().path();
  if (file.has_extension()) return readIcon(resources / file);
  for (const std::string_view extension : {".png", ".svg", ".icns", ".ico"}) {
    fs::path candidate = resources / file;
    candidate += extension;
    if (QImage image = readIcon(candidate); !image.isNull()) return image;
  }
  return {};
}

}  // namespace

Workspace& Workspace::shared() {
  static Workspace workspace;
  return workspace;
}

bool Workspace::open(const URL& url) {
  if (url.scheme() == kSystemSettingsScheme) return openSystemSettings(url);
  return QDesktopServices::openUrl(QUrl(qt(url.absoluteString()), QUrl::StrictMode));
}

void Workspace::open(const std::vector<URL>& urls, const URL& applicationURL,
                     const OpenConfiguration&) {
  if (!applicationURL.isFileURL()) return;
  const auto bundle = Bundle::at(applicationURL);
  if (!bundle || !bundle->executableURL()) return;
  QStringList arguments;
  for (const URL& url : urls) arguments.append(qt(url.absoluteString()));
  // The URLs are arguments of their own, never a command line: nothing in them is interpreted.
  QProcess::startDetached(qt(bundle->executableURL()->path()), arguments);
}

QImage Workspace::icon(const std::string& path) {
  if (QImage image = bundleIcon(path); !image.isNull()) return image;
  return genericApplicationIcon();
}

const QImage& Workspace::genericApplicationIcon() {
  static const QImage icon = [] {
    QImage image(kIconPixels, kIconPixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/velloran/workspace/GenericApplication.svg"));
    QPainter painter(&image);
    renderer.render(&painter);
    return image;
  }();
  return icon;
}

}  // namespace velloran
