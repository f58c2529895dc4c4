// Reading and writing typical texts of the server (a 1 KiB message, a 100 KiB
// stored file, a user list of 10,000 records) and the entity scheme, each beside
// pugixml doing the same document. Throughput counts the UTF-8 size of the text,
// the same figure for both; each library works on its native form (UTF-16 here,
// UTF-8 in pugixml), converted outside the timed loop.
#include <benchmark/benchmark.h>

#include <pugixml.hpp>
#include <string>

#include "libs/quorl/util/Text.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::util::Text;
using libs::quorl::xml::XMLNode;
using libs::quorl::xml::XMLTree;

namespace {

// Pads with zeros to width but never cuts: number(7, 3) is "007", number(1234, 2) stays "1234".
std::u16string number(int64_t n, int width) {
  std::u16string digits = Text::toText(n);
  return std::u16string(width > static_cast<int>(digits.size()) ? width - digits.size() : 0, u'0') + digits;
}

// Stat lines are added until the data holds at least 800 code units; with the message's attributes
// the serialized text comes to about 1 KiB.
std::u16string message() {
  auto msg = std::make_shared<XMLNode>(u"msg");
  msg->addAttribute(u"id", u"datasave");
  msg->addAttribute(u"type", u"statistics");
  msg->addAttribute(u"sessionid", u"20130101T120000M001");
  msg->addAttribute(u"userid", u"20121224T183000M042");
  std::u16string body;
  int i = 0;
  while (body.size() < 800) {
    body += u"<stat name=\"kills" + number(i, 3) + u"\" value=\"" + number(i * 37, 5) + u"\"/>\n";
    ++i;
  }
  msg->setData(body);
  return XMLTree(msg).toString();
}

std::u16string storedFile() {
  auto hero = std::make_shared<XMLNode>(u"hero");
  hero->addAttribute(u"name", u"Zo\u00eb the Brave");
  hero->addAttribute(u"username", u"player0042");
  hero->addAttribute(u"level", u"37");
  XMLTree tree;
  tree.setRoot(hero);
  // The whole tree is serialized again after each section of 40 items to test the size, so the
  // text ends at the first section that takes it to 100 * 1024 code units or more; this setup is
  // not timed.
  for (int section = 0; tree.toString().size() < 100 * 1024; ++section) {
    auto group = std::make_shared<XMLNode>(u"inventory");
    group->addAttribute(u"slot", number(section, 2));
    for (int k = 0; k < 40; ++k) {
      auto item = std::make_shared<XMLNode>(u"item");
      item->addAttribute(u"id", u"item" + number(section * 40 + k, 5));
      item->addAttribute(u"count", number(k % 7, 1));
      item->addAttribute(u"quality", k % 3 == 0 ? u"rare" : u"common");
      if (k % 5 == 0) {
        auto note = std::make_shared<XMLNode>(u"note");
        // The angle brackets, ampersand and quotes make serialization escape them.
        note->setData(u"Found near the <old mill> & kept \"safe\"");
        item->addChild(note);
      }
      group->addChild(item);
    }
    hero->addChild(group);
  }
  return tree.toString();
}

// Written as plain text, not through XMLTree, so both parsers read exactly this spelling.
std::u16string userList() {
  std::u16string text = u"<userlist>\n";
  for (int i = 0; i < 10000; ++i) {
    text += u"  <user userid=\"20130101T1200" + number(i / 1000, 2) + u"M" + number(i % 1000, 3) +
            u"\" username=\"Player" + number(i, 5) +
            u"\" password=\"5bc321d213e91c51bdc9f308e3206873acf1293f\" created=\"20130101T120000M001\" "
            u"lastlogin=\"20130305T081500M007\" admin=\"false\" muted=\"false\"/>\n";
  }
  return text + u"</userlist>\n";
}

// One text in both forms: utf16 for XMLTree, utf8 for pugixml and for the byte count.
struct Document {
  std::u16string utf16;
  std::string utf8;
};

// Built on the first call; the UTF-8 forms are then filled once by the lambda, with const_cast
// because the array is const. Index 0, 1 and 2 follow kNames.
const Document& document(int which) {
  static const Document documents[] = {
      {message(), {}},
      {storedFile(), {}},
      {userList(), {}},
  };
  static bool converted = [] {
    for (auto& d : const_cast<Document(&)[3]>(documents)) d.utf8 = Text::toUtf8(d.utf16);
    return true;
  }();
  (void)converted;
  return documents[which];
}

const char* kNames[] = {"message_1KiB", "stored_file_100KiB", "user_list_10000"};

void OursParse(benchmark::State& state) {
  const Document& d = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    XMLTree tree = XMLTree::parse(d.utf16);
    benchmark::DoNotOptimize(tree.getRoot());
  }
  // Both libraries are charged the UTF-8 size, so their bytes per second compare directly although
  // XMLTree reads twice as many bytes of UTF-16.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.utf8.size()));
  state.SetLabel(kNames[state.range(0)]);
}

void PugiParse(benchmark::State& state) {
  const Document& d = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    pugi::xml_document doc;
    pugi::xml_parse_result result = doc.load_buffer(d.utf8.data(), d.utf8.size(), pugi::parse_default, pugi::encoding_utf8);
    benchmark::DoNotOptimize(result.status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.utf8.size()));
  state.SetLabel(kNames[state.range(0)]);
}

void OursWrite(benchmark::State& state) {
  const Document& d = document(static_cast<int>(state.range(0)));
  // Parsed once outside the loop, so only serialization is timed.
  XMLTree tree = XMLTree::parse(d.utf16);
  for (auto _ : state) {
    std::u16string text = tree.toString();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.utf8.size()));
  state.SetLabel(kNames[state.range(0)]);
}

// Gathers pugixml's output into one string, as toString gives XMLTree's.
struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

void PugiWrite(benchmark::State& state) {
  const Document& d = document(static_cast<int>(state.range(0)));
  pugi::xml_document doc;
  doc.load_buffer(d.utf8.data(), d.utf8.size(), pugi::parse_default, pugi::encoding_utf8);
  for (auto _ : state) {
    StringWriter writer;
    // Two-space indentation and no XML declaration, so the output is comparable with toString's.
    doc.save(writer, "  ", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
    benchmark::DoNotOptimize(writer.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.utf8.size()));
  state.SetLabel(kNames[state.range(0)]);
}

// DenseRange(0, 2) runs each benchmark once for each of the three documents.
BENCHMARK(OursParse)->DenseRange(0, 2);
BENCHMARK(PugiParse)->DenseRange(0, 2);
BENCHMARK(OursWrite)->DenseRange(0, 2);
BENCHMARK(PugiWrite)->DenseRange(0, 2);

// --- the entity scheme on 64 Ki code units of text ---

std::u16string plainText(bool ascii) {
  // The ASCII piece holds quotes, angle brackets and an ampersand for addEntities to escape; the
  // other piece holds code units above 127 besides spaces and punctuation.
  const std::u16string asciiPiece = u"The hero said: \"a < b & c > d\" = true; ";
  const std::u16string otherPiece = u"\u0413\u0435\u0440\u043e\u0439 \u0441\u043a\u0430\u0437\u0430\u043b: "
                                    u"\u4f60\u597d\u4e16\u754c \u00e9\u00e8 ";
  std::u16string text;
  while (text.size() < 64 * 1024) text += ascii ? asciiPiece : otherPiece;
  return text;
}

void AddEntities(benchmark::State& state) {
  const std::u16string text = plainText(state.range(0) == 0);
  // Throughput counts the UTF-8 size of the unescaped text, for both directions.
  const size_t bytes = Text::toUtf8(text).size();
  for (auto _ : state) {
    std::u16string escaped = XMLTree::addEntities(text);
    benchmark::DoNotOptimize(escaped.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.SetLabel(state.range(0) == 0 ? "ascii" : "mostly_non_ascii");
}

void ParseEntities(benchmark::State& state) {
  const std::u16string text = plainText(state.range(0) == 0);
  // Escaped once outside the loop so only decoding is timed; the result is dereferenced unchecked,
  // relying on escaped text decoding back, a property the fuzz harness checks.
  const std::u16string escaped = XMLTree::addEntities(text);
  const size_t bytes = Text::toUtf8(text).size();
  for (auto _ : state) {
    std::optional<std::u16string> decoded = XMLTree::parseEntities(escaped);
    benchmark::DoNotOptimize(decoded->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.SetLabel(state.range(0) == 0 ? "ascii" : "mostly_non_ascii");
}

// Argument 0 selects the ASCII text, 1 the mostly non-ASCII one.
BENCHMARK(AddEntities)->DenseRange(0, 1);
BENCHMARK(ParseEntities)->DenseRange(0, 1);

}  // namespace
