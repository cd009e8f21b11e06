// The WMI objects the module talks to: locator, services of "ROOT\CimV2", enumerator and class
// objects, with the one class the module reads.
//
// A query is a tiny subset of WQL, `SELECT * FROM <Class> [WHERE (<Property> IS NOT NULL)]`,
// evaluated in full when ExecQuery is called; the enumerator then hands out the objects it holds.
// A class the layer does not provide fails with WBEM_E_INVALID_CLASS rather than yielding no
// object, so that a caller cannot mistake "not available here" for "nothing found". Names of
// namespaces, classes and properties, keywords and the query language compare without regard to
// case, as in WMI. Nothing is thrown. A class whose instances cannot be found for a reason that
// may pass (an identity file that could not be read) fails ExecQuery with WBEM_E_FAILED, so that
// the caller reports a failed query instead of a machine without that value.
#include <algorithm>
#include <array>
#include <new>
#include <string_view>

#include "product_uuid.h"
#include "win_api.h"
#include "wmi_locator.h"

namespace {

using namespace std::string_view_literals;

constexpr CIMTYPE CIM_STRING = 8;

// ASCII letters only: WMI's names and keywords are ASCII.
char16_t foldCase(char16_t c) {
  return static_cast<char16_t>(c - u'a') < 26 ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

// Whether `a` equals `upper`, which the layer holds in upper case, without regard to case.
bool equalsUpperCase(std::u16string_view a, std::u16string_view upper) {
  if (a.size() != upper.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (foldCase(a[i]) != upper[i]) return false;
  }
  return true;
}

std::u16string_view viewOf(const OLECHAR* text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

// Reference counting and QueryInterface for an object that offers one interface besides
// IUnknown; the object deletes itself when its last reference goes.
template <typename Interface, const IID& kInterfaceId>
class ComObject : public Interface {
 public:
  ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid != IID_IUnknown && iid != kInterfaceId) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references; }
  ULONG Release() override {
    const ULONG left = --references;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  ULONG references = 1;
};

constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001);

// Bounds of what the layer's classes hold; objects live in fixed storage, so that a query
// allocates only the COM objects and the BSTRs it hands out.
constexpr std::size_t kMaxProperties = 2;
constexpr std::size_t kMaxInstances = 2;
constexpr std::size_t kMaxValueUnits = 64;
constexpr std::size_t kMaxQueryWords = 32;

// One property of an instance: its name and its string value, none for a null value.
struct Property {
  std::u16string_view name;  // upper case
  bool isNull = true;
  std::size_t length = 0;
  char16_t value[kMaxValueUnits + 1];  // NUL-terminated unless isNull
};

struct Instance {
  std::size_t count = 0;
  Property properties[kMaxProperties];
};

struct InstanceList {
  std::size_t count = 0;
  Instance instances[kMaxInstances];
};

class ClassObject final : public ComObject<IWbemClassObject, IID_IWbemClassObject> {
 public:
  explicit ClassObject(const Instance& values) : instance(values) {}

  HRESULT Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
    if (!name) return WBEM_E_INVALID_PARAMETER;
    for (std::size_t i = 0; i < instance.count; ++i) {
      const Property& property = instance.properties[i];
      if (!equalsUpperCase(viewOf(name), property.name)) continue;
      if (value) {
        VariantInit(value);
        if (!property.isNull) {
          const BSTR text = SysAllocStringLen(property.value, property.length);
          if (!text) return E_OUTOFMEMORY;
          value->vt = VT_BSTR;
          value->bstrVal = text;
        } else {
          value->vt = VT_NULL;
        }
      }
      if (type) *type = CIM_STRING;
      if (flavor) *flavor = 0;  // WBEM_FLAVOR_ORIGIN_LOCAL
      return WBEM_S_NO_ERROR;
    }
    return WBEM_E_NOT_FOUND;
  }

 private:
  const Instance instance;
};

class ObjectEnumerator final : public ComObject<IEnumWbemClassObject, IID_IEnumWbemClassObject> {
 public:
  ObjectEnumerator() = default;

  // Takes over the reference of `object`.
  void add(IWbemClassObject* object) { objects[size++] = object; }

  HRESULT Next(LONG, ULONG count, IWbemClassObject** out, ULONG* returned) override {
    if (!out || !returned) return WBEM_E_INVALID_PARAMETER;
    ULONG given = 0;
    while (given < count && position < size) {
      out[given++] = objects[position];
      objects[position++] = nullptr;
    }
    *returned = given;
    return given == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

 private:
  ~ObjectEnumerator() override {
    for (std::size_t i = position; i < size; ++i) objects[i]->Release();
  }

  IWbemClassObject* objects[kMaxInstances] = {};
  std::size_t size = 0;
  std::size_t position = 0;
};

// A class the layer provides: its name and property names in upper case (the names end with an
// empty one), and how its instances are found; a failure to find them fails the query.
struct ClassDefinition {
  std::u16string_view upperCaseName;
  const std::u16string_view* propertyNames;
  HRESULT (*findInstances)(InstanceList* list);
};

// The product UUID, or no instance when the machine has none; a source that failed for a reason
// that may pass fails the query rather than report no UUID or another one.
HRESULT findComputerSystemProducts(InstanceList* list) {
  const ProductUuid uuid = readProductUuid();
  if (uuid.status == ProductUuid::Status::failed) return WBEM_E_FAILED;
  if (uuid.status == ProductUuid::Status::none) return WBEM_S_NO_ERROR;
  Instance& instance = list->instances[list->count++];
  Property& property = instance.properties[instance.count++];
  property.name = u"UUID"sv;
  property.isNull = false;
  // The UUID is ASCII, so each byte is one UTF-16 unit.
  const std::string_view text = uuid.view();
  std::copy(text.begin(), text.end(), property.value);
  property.length = text.size();
  property.value[property.length] = 0;
  return WBEM_S_NO_ERROR;
}

constexpr std::u16string_view kComputerSystemProductProperties[] = {u"UUID"sv, {}};
constexpr ClassDefinition kClasses[] = {
    {u"WIN32_COMPUTERSYSTEMPRODUCT"sv, kComputerSystemProductProperties,
     findComputerSystemProducts},
};

// The words of a WQL text, read in the same pass that parses them: [A-Za-z0-9_]+ and the single
// characters '*', '(' and ')'. An expected word is matched where it stands, so that the text is
// read once, and its NUL ends it, so that it need not be measured first. Any other character, or
// more than kMaxQueryWords words, makes the text invalid.
class QueryWords {
 public:
  explicit QueryWords(const char16_t* text) : rest(text) {}

  // Takes the next word if it is `upper` (a word written in upper case).
  bool take(std::u16string_view upper) {
    skipSpaces();
    // `upper` holds no NUL, so the comparison stops at the end of the text.
    std::size_t i = 0;
    while (i < upper.size() && foldCase(rest[i]) == upper[i]) ++i;
    if (i < upper.size()) return false;
    // A word of letters must end there: "SELECTX" is another word.
    if (unitClass(upper[0]) == Unit::word && unitClass(rest[i]) == Unit::word) return false;
    if (++count > kMaxQueryWords) return false;
    rest += i;
    return true;
  }

  // Takes the next word, whatever it is; empty at the end of the text or where it is invalid.
  std::u16string_view takeAny() {
    skipSpaces();
    std::size_t length = 0;
    switch (unitClass(rest[0])) {
      case Unit::single:
        length = 1;
        break;
      case Unit::word:
        length = 1;
        while (unitClass(rest[length]) == Unit::word) ++length;
        break;
      default:
        return {};  // the end, or a unit outside the subset
    }
    if (++count > kMaxQueryWords) return {};
    const std::u16string_view word(rest, length);
    rest += length;
    return word;
  }

  // Whether nothing but spaces is left.
  bool atEnd() {
    skipSpaces();
    return rest[0] == 0;
  }

  // Whether the words left are valid, reading them to the end of the text.
  bool restIsValid() {
    while (!takeAny().empty()) {
    }
    return atEnd();
  }

 private:
  // What a unit of the text can be: a space, part of a [A-Za-z0-9_]+ word, a word of its own
  // ('*', '(' or ')'), or nothing valid (the terminating NUL among them).
  enum class Unit : unsigned char { other, space, word, single };

  static constexpr auto kUnitClasses = [] {
    std::array<Unit, 128> classes{};
    for (const char c : {' ', '\t', '\r', '\n'}) classes[c] = Unit::space;
    for (const char c : {'*', '(', ')'}) classes[c] = Unit::single;
    for (char c = '0'; c <= '9'; ++c) classes[c] = Unit::word;
    for (char c = 'a'; c <= 'z'; ++c) classes[c] = classes[c - 'a' + 'A'] = Unit::word;
    classes['_'] = Unit::word;
    return classes;
  }();

  static Unit unitClass(char16_t c) {
    return c < kUnitClasses.size() ? kUnitClasses[c] : Unit::other;
  }

  void skipSpaces() {
    while (unitClass(*rest) == Unit::space) ++rest;
  }

  const char16_t* rest;
  std::size_t count = 0;
};

struct ParsedQuery {
  const ClassDefinition* definition = nullptr;
  std::u16string_view requiredProperty;  // WHERE (<Property> IS NOT NULL); empty: none
};

// The class named next in `words`, taken; null (nothing taken) when the layer has none of that
// name.
const ClassDefinition* takeClass(QueryWords& words) {
  for (const ClassDefinition& definition : kClasses) {
    if (words.take(definition.upperCaseName)) return &definition;
  }
  return nullptr;
}

// Parses `query`; fails with WBEM_E_INVALID_QUERY for other syntax and WBEM_E_INVALID_CLASS for
// a class the layer lacks, which is decided before the clauses after it are read, as WMI does;
// an invalid word anywhere makes the query invalid all the same.
HRESULT parseQuery(const char16_t* query, ParsedQuery* parsed) {
  QueryWords words(query);
  if (!words.take(u"SELECT"sv) || !words.take(u"*"sv) || !words.take(u"FROM"sv)) {
    return WBEM_E_INVALID_QUERY;
  }
  parsed->definition = takeClass(words);
  if (!parsed->definition) {
    if (words.takeAny().empty()) return WBEM_E_INVALID_QUERY;
    return words.restIsValid() ? WBEM_E_INVALID_CLASS : WBEM_E_INVALID_QUERY;
  }
  if (words.atEnd()) return WBEM_S_NO_ERROR;

  if (!words.take(u"WHERE"sv)) return WBEM_E_INVALID_QUERY;
  int parentheses = 0;
  while (words.take(u"("sv)) ++parentheses;
  const std::u16string_view property = words.takeAny();
  if (property.empty()) return WBEM_E_INVALID_QUERY;
  if (!words.take(u"IS"sv) || !words.take(u"NOT"sv) || !words.take(u"NULL"sv)) {
    return WBEM_E_INVALID_QUERY;
  }
  while (parentheses > 0 && words.take(u")"sv)) --parentheses;
  if (parentheses != 0 || !words.atEnd()) return WBEM_E_INVALID_QUERY;

  bool known = false;
  for (const std::u16string_view* name = parsed->definition->propertyNames; !name->empty();
       ++name) {
    known = known || equalsUpperCase(property, *name);
  }
  if (!known) return WBEM_E_INVALID_QUERY;
  parsed->requiredProperty = property;
  return WBEM_S_NO_ERROR;
}

bool satisfies(const Instance& instance, std::u16string_view requiredProperty) {
  if (requiredProperty.empty()) return true;
  for (std::size_t i = 0; i < instance.count; ++i) {
    const Property& property = instance.properties[i];
    if (equalsUpperCase(requiredProperty, property.name)) return !property.isNull;
  }
  return false;
}

// The objects of the class that `query` names which satisfy its condition, in a new enumerator.
HRESULT enumerateMatches(const char16_t* query, IEnumWbemClassObject** enumerator) {
  ParsedQuery parsed;
  HRESULT hr = parseQuery(query, &parsed);
  if (FAILED(hr)) return hr;

  InstanceList list;
  hr = parsed.definition->findInstances(&list);
  if (FAILED(hr)) return hr;

  auto* result = new (std::nothrow) ObjectEnumerator();
  if (!result) return E_OUTOFMEMORY;
  for (std::size_t i = 0; i < list.count; ++i) {
    if (!satisfies(list.instances[i], parsed.requiredProperty)) continue;
    auto* object = new (std::nothrow) ClassObject(list.instances[i]);
    if (!object) {
      result->Release();
      return E_OUTOFMEMORY;
    }
    result->add(object);
  }
  *enumerator = result;
  return WBEM_S_NO_ERROR;
}

class Services final : public ComObject<IWbemServices, IID_IWbemServices> {
 public:
  HRESULT ExecQuery(const BSTR language, const BSTR query, LONG, IWbemContext*,
                    IEnumWbemClassObject** enumerator) override {
    if (!enumerator) return WBEM_E_INVALID_PARAMETER;
    *enumerator = nullptr;
    if (!language || !query) return WBEM_E_INVALID_PARAMETER;
    if (!equalsUpperCase(viewOf(language), u"WQL"sv)) return WBEM_E_INVALID_QUERY_TYPE;
    return enumerateMatches(query, enumerator);
  }
};

// Whether `name` is "ROOT\CimV2", also with the local machine's prefix "\\.\".
bool isCimV2(std::u16string_view name) {
  constexpr std::u16string_view kLocalPrefix = u"\\\\.\\";
  if (name.substr(0, kLocalPrefix.size()) == kLocalPrefix) name.remove_prefix(kLocalPrefix.size());
  return equalsUpperCase(name, u"ROOT\\CIMV2"sv);
}

class Locator final : public ComObject<IWbemLocator, IID_IWbemLocator> {
 public:
  HRESULT ConnectServer(const BSTR networkResource, const BSTR, const BSTR, const BSTR, LONG,
                        const BSTR, IWbemContext*, IWbemServices** services) override {
    if (!services) return WBEM_E_INVALID_PARAMETER;
    *services = nullptr;
    if (!networkResource) return WBEM_E_INVALID_PARAMETER;
    if (!isCimV2(viewOf(networkResource))) return WBEM_E_INVALID_NAMESPACE;
    auto* result = new (std::nothrow) Services();
    if (!result) return E_OUTOFMEMORY;
    *services = result;
    return WBEM_S_NO_ERROR;
  }
};

}  // namespace

HRESULT createWbemLocator(REFIID iid, void** object) {
  *object = nullptr;
  if (iid != IID_IWbemLocator && iid != IID_IUnknown) return E_NOINTERFACE;
  auto* locator = new (std::nothrow) Locator();
  if (!locator) return E_OUTOFMEMORY;
  *object = static_cast<IWbemLocator*>(locator);
  return S_OK;
}
