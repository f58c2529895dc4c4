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
