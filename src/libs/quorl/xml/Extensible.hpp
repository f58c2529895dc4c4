#ifndef LIBS_QUORL_XML_EXTENSIBLE_HPP
#define LIBS_QUORL_XML_EXTENSIBLE_HPP

#include <memory>

#include "libs/quorl/xml/XMLNode.hpp"
#include "libs/quorl/xml/XMLTree.hpp"

namespace libs::quorl::xml {

// Contract of a class that converts itself to a document and reads itself back
// from an element.
class Extensible {
 public:
  virtual ~Extensible() = default;

  virtual XMLTree toXMLTree() = 0;
  virtual void fromXMLNode(const std::shared_ptr<XMLNode>& node) = 0;

 protected:
  Extensible() = default;
  Extensible(const Extensible&) = default;
  Extensible& operator=(const Extensible&) = default;
};

}  // namespace libs::quorl::xml

#endif
