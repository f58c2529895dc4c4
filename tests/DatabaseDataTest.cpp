#include <gtest/gtest.h>

#include "Database.hpp"
#include "StoreTestSupport.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

using libs::quorl::xml::XMLTree;
using storetest::utf8;
using Type = Database::DataType;

namespace {

class DatabaseDataTest : public storetest::OpenStoreTest {
 protected:
  void SetUp() override {
    OpenStoreTest::SetUp();
    user_ = createUser(*store_, u"player");
  }
  Node user_;
};

const Type KINDS[] = {Type::Singletons, Type::Achievements, Type::Highscores, Type::KeyConfig, Type::Statistics};

}  // namespace

TEST_F(DatabaseDataTest, EmptyDocumentsUntilSaved) {
  const char16_t* empty[] = {u"<singletons/>", u"<achievements/>", u"<highscores/>", u"<keyconfig/>",
                             u"<statistics/>"};
  for (size_t i = 0; i < std::size(KINDS); ++i) {
    EXPECT_EQ(store_->DataLoad(KINDS[i], user_), empty[i]);
    EXPECT_EQ(store_->DataLoad(KINDS[i], nullptr), empty[i]);
  }
  EXPECT_EQ(store_->DataLoad(Type::Undefined, user_), std::nullopt);
  // A file whose text yields no element loads as the empty document too.
  write(fileOf(user_, u"statistics.xml"), "no element here");
  EXPECT_EQ(store_->DataLoad(Type::Statistics, user_), u"<statistics/>");
}

TEST_F(DatabaseDataTest, SaveLoadDelete) {
  const char* files[] = {"singletons.xml", "achievements.xml", "highscores.xml", "keyconfig.xml", "statistics.xml"};
  // Any root is stored: here a keyconfig tree saved as every kind.
  XMLTree data = tree(u"<keyconfig><key code=\"32\" action=\"jump\"/></keyconfig>");
  for (size_t i = 0; i < std::size(KINDS); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(store_->DataSave(KINDS[i], user_, &data), std::nullopt);
    EXPECT_TRUE(exists(fileOf(user_, libs::quorl::util::Text::fromUtf8(files[i]))));
    EXPECT_EQ(store_->DataLoad(KINDS[i], user_), data.toString());
    EXPECT_EQ(store_->DataDelete(KINDS[i], user_), std::nullopt);
    EXPECT_EQ(store_->DataDelete(KINDS[i], user_), u"User data deletion failed due to missing user data.");
  }
}

TEST_F(DatabaseDataTest, Failures) {
  XMLTree data = tree(u"<keyconfig/>");
  XMLTree empty{std::optional<std::u16string>()};
  ASSERT_EQ(store_->DataSave(Type::KeyConfig, user_, &data), std::nullopt);
  const std::string before = read(fileOf(user_, u"keyconfig.xml"));

  EXPECT_EQ(store_->DataSave(Type::Undefined, nullptr, &data), u"User data save failed due to an invalid user id.");
  EXPECT_EQ(store_->DataSave(Type::Undefined, user_, &data), u"User data save failed due to invalid data type.");
  EXPECT_EQ(store_->DataSave(Type::KeyConfig, user_, &empty), u"User data save failed due to invalid user data.");
  EXPECT_EQ(store_->DataSave(Type::KeyConfig, user_, nullptr), u"User data save failed due to invalid user data.");
  EXPECT_EQ(read(fileOf(user_, u"keyconfig.xml")), before);
  EXPECT_EQ(store_->DataDelete(Type::Undefined, nullptr), u"User data deletion failed due to an invalid user id.");
  EXPECT_EQ(store_->DataDelete(Type::Undefined, user_), u"User data deletion failed due to invalid data type.");
  // An ordinal outside the enumeration counts as no kind.
  const auto outside = static_cast<Type>(6);
  EXPECT_EQ(store_->DataSave(outside, user_, &data), u"User data save failed due to invalid data type.");
  EXPECT_EQ(store_->DataLoad(outside, user_), std::nullopt);

  // A record whose id has no directory in the store reaches no file.
  auto stray = std::make_shared<libs::quorl::xml::XMLNode>(std::u16string(u"user"));
  stray->addAttribute(u"userid", std::u16string(u"../../../tmp/x"));
  EXPECT_EQ(store_->DataSave(Type::KeyConfig, stray, &data), u"User data save failed due to an invalid file handle.");
  EXPECT_EQ(store_->DataLoad(Type::KeyConfig, stray), u"<keyconfig/>");
}

// A carriage return in a value or a text is stored as the reference "&#13;",
// which reads back as a carriage return, also across a restart, while a line
// feed stays as it is. A name holding one is refused: names are not decoded,
// so no file can give it back.
TEST_F(DatabaseDataTest, CarriageReturnsReadBackAsSaved) {
  XMLTree keys = tree(u"<keyconfig a=\"x\ry\" b=\"\r\n\r\">p\rq\r\n</keyconfig>");
  ASSERT_EQ(store_->DataSave(Type::KeyConfig, user_, &keys), std::nullopt);
  EXPECT_EQ(read(fileOf(user_, u"keyconfig.xml")),
            "<keyconfig a=\"x&#13;y\" b=\"&#13;\n&#13;\">p&#13;q&#13;\n</keyconfig>\n");
  const std::u16string loaded = u"<keyconfig a=\"x\ry\" b=\"\r\n\r\">p\rq\r\n</keyconfig>\n";
  EXPECT_EQ(store_->DataLoad(Type::KeyConfig, user_), loaded);
  store_.reset();
  store_ = openStore();
  user_ = store_->findUserNodeByUsername(u"player");
  EXPECT_EQ(store_->DataLoad(Type::KeyConfig, user_), loaded);

  for (const char16_t* text : {u"<key\rconfig/>", u"<keyconfig a\rb=\"1\"/>", u"<keyconfig><k\ry/></keyconfig>"}) {
    SCOPED_TRACE(utf8(std::u16string(text)));
    XMLTree named = tree(text);
    ASSERT_NE(named.getRoot(), nullptr);
    EXPECT_EQ(utf8(store_->DataSave(Type::KeyConfig, user_, &named)), "User data save failed due to invalid user data.");
    EXPECT_EQ(store_->DataLoad(Type::KeyConfig, user_), loaded);
  }
}
