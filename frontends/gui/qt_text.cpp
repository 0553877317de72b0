/*
 * Decodes core bytes as UTF-8 and, when the decoder reports an error, takes the whole text as
 * Latin-1 instead, which accepts any byte.
 */
#include "qt_text.hpp"

#include <QStringDecoder>

namespace isp::gui {

QString ToQt(std::string_view text) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString decoded =
      decoder.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  if (!decoder.hasError()) return decoded;
  return BytesToQt(text);
}

QString BytesToQt(std::string_view text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

std::string FromQt(const QString& text) {
  return text.toStdString();
}

QString LinesToQt(std::string_view text) {
  QString s = ToQt(text);
  // Pairs go first; otherwise CR LF would turn into two line breaks.
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  s.replace(QChar('\r'), QChar('\n'));
  return s;
}

}  // namespace isp::gui
