#ifndef LIBS_QUORL_XML_XMLOBJECT_HPP
#define LIBS_QUORL_XML_XMLOBJECT_HPP

#include <memory>

namespace libs::quorl::xml {

// Base of the payloads an application may attach to an element (XMLNode::setObject).
// The element only stores the payload, hands it back, and duplicates it with Clone
// when the element is deep-copied.
class XMLObject {
 public:
  XMLObject() = default;
  virtual ~XMLObject() = default;

  // A new payload, equal to this one and independent of it.
  virtual std::shared_ptr<XMLObject> Clone() const = 0;

 protected:
  XMLObject(const XMLObject&) = default;
  XMLObject& operator=(const XMLObject&) = default;
};

}  // namespace libs::quorl::xml

#endif
