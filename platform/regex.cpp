#include "platform/regex.h"

#include <QRegularExpression>
#include <QString>

namespace tablebot::platform {

struct Regex::Impl {
  QRegularExpression expression;
};

namespace {

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToUtf8(const QString& text) {
  QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

}  // namespace

std::optional<Regex> Regex::Create(std::string_view pattern) {
  // "(*ANY)" makes every Unicode line break a newline for PCRE2, so "." stops at CR
  // and U+2028 as well as at LF (the default convention would only exclude LF).
  auto impl = std::make_unique<Impl>();
  impl->expression.setPattern(QStringLiteral("(*ANY)") + FromUtf8(pattern));
  if (!impl->expression.isValid()) return std::nullopt;
  impl->expression.optimize();
  return Regex(std::move(impl));
}

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&& other) noexcept = default;
Regex& Regex::operator=(Regex&& other) noexcept = default;
Regex::~Regex() = default;

void Regex::ForEachMatch(std::string_view text,
                         const std::function<bool(const std::string& match)>& on_match) const {
  QRegularExpressionMatchIterator it = impl_->expression.globalMatch(FromUtf8(text));
  while (it.hasNext()) {
    if (!on_match(ToUtf8(it.next().captured(0)))) return;
  }
}

std::vector<std::string> Regex::FindAll(std::string_view text) const {
  std::vector<std::string> matches;
  ForEachMatch(text, [&](const std::string& match) {
    matches.push_back(match);
    return true;
  });
  return matches;
}

std::optional<std::string> Regex::FirstMatch(std::string_view text) const {
  QRegularExpressionMatch match = impl_->expression.match(FromUtf8(text));
  if (!match.hasMatch()) return std::nullopt;
  return ToUtf8(match.captured(0));
}

bool Regex::IsMatch(std::string_view text) const {
  return impl_->expression.match(FromUtf8(text)).hasMatch();
}

}  // namespace tablebot::platform
