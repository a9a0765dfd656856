#include "Platform/Workspace/Workspace.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include <QBuffer>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QStringList>
#include <QSvgRenderer>
#include <QUrl>
#include <QXmlStreamReader>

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

// Whether an SVG document's reference `target` stays inside what the document holds: a part of
// it ("#…", except as the picture of an image element, which the renderer takes as a file name),
// or a raster image carried in a data URL. Qt's SVG renderer loads any other target while it
// draws, from wherever it points (a FIFO that never answers, the document itself), and decodes a
// data URL's bytes in whatever format they turn out to be, SVG included.
bool isSelfContained(QStringView target, bool isImage) {
  if (!isImage && target.startsWith(u'#')) return true;
  if (!target.startsWith(u"data:")) return false;
  // The renderer decodes what follows the last "base64," as Base64, skipping what isn't.
  const qsizetype start = target.lastIndexOf(u"base64,");
  if (start < 0) return false;
  QByteArray bytes = QByteArray::fromBase64(target.mid(start + 7).toLatin1());
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  const QByteArray format = QImageReader::imageFormat(&buffer);
  static const std::array<QByteArray, 6> rasterFormats = {"png",  "jpeg", "gif",
                                                          "webp", "bmp",  "ico"};
  return std::find(rasterFormats.begin(), rasterFormats.end(), format) != rasterFormats.end();
}

// Whether `name`, as written, is `local` with or without a prefix: the renderer reads a document
// without namespace processing, by the names as they are written.
bool isNamed(QStringView name, QStringView local) {
  return name == local || (name.endsWith(local) && name.size() > local.size() &&
                           name[name.size() - local.size() - 1] == u':');
}

// Whether the SVG document `data` reads well-formed and refers to nothing outside itself.
bool isSelfContainedSvg(const QByteArray& data) {
  QXmlStreamReader xml(data);
  xml.setNamespaceProcessing(false);
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    const bool isImage = isNamed(xml.qualifiedName(), u"image");
    for (const QXmlStreamAttribute& attribute : xml.attributes()) {
      if (isNamed(attribute.qualifiedName(), u"href") &&
          !isSelfContained(attribute.value(), isImage)) {
        return false;
      }
    }
  }
  return !xml.hasError();
}

QImage readIcon(const fs::path& file) {
  if (!fs::is_regular_file(file)) return {};
  QImageReader reader(qt(file.string()));
  // The format as Qt decides it, from the name and the content; the reader keeps to it.
  const QByteArray format = reader.format();
  QByteArray svg;
  QBuffer svgBuffer(&svg);
  if (format.startsWith("svg")) {
    // Only an SVG document that draws what it holds, read once: the bytes checked are the bytes
    // drawn.
    QFile device(qt(file.string()));
    if (!device.open(QIODevice::ReadOnly)) return {};
    svg = device.readAll();
    if (!isSelfContainedSvg(svg)) {
      workspaceLogger().error("Refused the SVG icon %s: it is not well-formed or refers to files",
                              file.string());
      return {};
    }
    svgBuffer.open(QIODevice::ReadOnly);
    reader.setDevice(&svgBuffer);
    reader.setFormat(format);
    reader.setAutoDetectImageFormat(false);
  }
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
