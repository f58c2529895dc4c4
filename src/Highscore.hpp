#ifndef HIGHSCORE_HPP
#define HIGHSCORE_HPP

#include <cstdint>
#include <string>

// The game server's classes live at the top level, in no namespace.

// One result on the shared highscore list: who reported it (the account's
// user id), the hero name the client gave, the turns the game took, the score
// reached and whether the hero was female. Immutable once made.
//
// Thread affinity: none; a record is a plain value.
class Highscore {
 public:
  Highscore(std::u16string userid, std::u16string name, int32_t turns, int32_t score, bool female);

  const std::u16string& getUserID() const { return userid_; }
  const std::u16string& getName() const { return name_; }
  int32_t getTurns() const { return turns_; }
  int32_t getScore() const { return score_; }
  bool isFemale() const { return female_; }

  // True when this result ranks below the other one: a lower score, or the
  // same score in more turns. Equal results rank neither way.
  bool ranksBelow(const Highscore& other) const;

  // The empty element highscore with the attributes userid, name, turns,
  // score and female, in this order, without a line end, e.g.
  //   <highscore userid="20150314T092653M007" name="Ayla" turns="12" score="300" female="true"/>
  // The texts are entity-escaped, so any name reads back exactly.
  std::u16string toString() const;

 private:
  std::u16string userid_;
  std::u16string name_;
  int32_t turns_;
  int32_t score_;
  bool female_;
};

#endif
