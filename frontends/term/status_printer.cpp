/*
 * Keeps a copy of the current status line and turns the display's changes into console output and
 * JSON events. The display calls Update through the repaint handler set by Attach; Update stores
 * the change, emits an event and redraws the line in place on a terminal. Finish prints the line
 * once and closes it, so it has to run before the next line replaces the stored text.
 */
#include "status_printer.hpp"

namespace isp::term {

namespace attr = components::attr;
using Change = components::TVTStatus::Change;

const char* AttributeStyle(std::uint8_t attribute) {
  switch (attribute) {
    case attr::kError:
      return "error";
    case attr::kSuccess:
      return "success";
    case attr::kNotice:
      return "notice";
    case attr::kPlain:
      return "plain";
    default:
      return "attribute";
  }
}

void StatusPrinter::Attach(components::TVTStatus& status) {
  // The handler holds this printer and the display by reference, so the printer must live as long
  // as the display can repaint.
  status.SetRepaintHandler([this, &status] { Update(status); });
}

void StatusPrinter::Update(const components::TVTStatus& status) {
  switch (status.LastChange()) {
    case Change::Clear:
      Finish();
      json_.Emit({{"event", "clear"}});
      // Returning here skips ShowInPlace, which would draw the line just finished once more.
      return;
    case Change::NewLine:
      Finish();
      open_ = true;
      ++lineNumber_;
      text_ = status.LineText();
      word_.clear();
      attribute_ = 0;
      percent_.reset();
      lastPercent_.reset();
      json_.Emit({{"event", "line"}, {"line", lineNumber_}, {"new", true}, {"text", text_}});
      break;
    case Change::Rewrite:
      text_ = status.LineText();
      word_.clear();
      attribute_ = 0;
      percent_.reset();
      // A rewrite keeps the line number, and lastPercent_ stays, so an error word that follows can
      // still report how far the line got.
      json_.Emit({{"event", "line"}, {"line", lineNumber_}, {"new", false}, {"text", text_}});
      break;
    case Change::Status:
      if (!open_) return;
      word_ = status.StatusWord();
      attribute_ = status.Attribute(status.Cursor(), status.Columns());
      percent_.reset();
      if (attribute_ == attr::kError) lastError_ = ErrorLine{text_, word_, lastPercent_};
      json_.Emit({{"event", "status"},
                  {"line", lineNumber_},
                  {"word", Trimmed(word_)},
                  {"attribute", attribute_},
                  {"style", AttributeStyle(attribute_)}});
      break;
    case Change::Progress:
      if (!open_) return;
      word_ = status.StatusWord();
      attribute_ = 0;
      percent_ = status.LastPercent();
      lastPercent_ = percent_;
      json_.Emit({{"event", "progress"}, {"line", lineNumber_}, {"percent", *percent_}});
      break;
  }
  ShowInPlace();
}

void StatusPrinter::ShowInPlace() {
  if (!console_ || !console_->terminal()) return;
  console_->InPlace(percent_ ? ProgressText() : FinalText());
}

void StatusPrinter::Finish() {
  if (!open_) return;
  // Cleared first, so a second call prints nothing.
  open_ = false;
  // A line left in the middle of its progress (no status word came to end
  // it) names where a run that failed without an error word stopped.
  if (percent_ && *percent_ < 100 && !lastError_) lastError_ = ErrorLine{text_, word_, percent_};
  if (console_) console_->FinishInPlace(FinalText());
}

std::string StatusPrinter::FinalText() const {
  const int width = console_ ? console_->width() : 80;
  if (word_.empty()) return text_;
  std::string line = text_;
  const std::size_t room = static_cast<std::size_t>(width) - 1;
  const std::size_t needed = line.size() + 2 + word_.size();
  // The last column stays free. At width 80 a text of 20 and a word of 4 get 79 - 20 - 4 = 55
  // blanks; when they do not fit, two blanks separate them and the line runs over.
  line.append(needed < room ? room - line.size() - word_.size() : 2, ' ');
  return line + (console_ ? console_->Styled(word_, attribute_) : word_);
}

std::string StatusPrinter::ProgressText() const {
  const int width = console_ ? console_->width() : 80;
  const int percent = percent_.value_or(0);
  // Rounds down: 49 percent fills 9 of the 20 places. The percentage must be within 0..100, or a
  // length below turns negative.
  const int filled = percent * kBarWidth / 100;
  std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                    std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] ";
  std::string number = std::to_string(percent) + "%";
  // Padding to four characters keeps the bar from moving between "5%" and "100%".
  number.insert(0, 4 - std::min<std::size_t>(4, number.size()), ' ');
  const std::string tail = "  " + bar + number;
  const std::size_t room = static_cast<std::size_t>(width) - 1;
  std::string head = text_;
  // The tail takes 2 + 23 + 4 = 29 characters, so at width 80 the text is cut or padded to 50.
  if (head.size() + tail.size() > room)
    head.resize(room > tail.size() ? room - tail.size() : 0);
  else
    head.append(room - tail.size() - head.size(), ' ');
  return head + tail;
}

}  // namespace isp::term
