// The WMI objects the module talks to: locator, services of "ROOT\CimV2", enumerator and class
// objects, with the one class the module reads.
//
// A query is a tiny subset of WQL, `SELECT * FROM <Class> [WHERE (<Property> IS NOT NULL)]`,
// evaluated in full when ExecQuery is called; the enumerator then hands out the objects it holds.
// A class the layer does not provide fails with WBEM_E_INVALID_CLASS rather than yielding no
// object, so that a caller cannot mistake "not available here" for "nothing found". Names of
// namespaces, classes and properties, keywords and the query language compare without regard to
// case, as in WMI. No method lets an exception out.
#include <cctype>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "product_uuid.h"
#include "win_api.h"
#include "wmi_locator.h"

namespace {

constexpr CIMTYPE CIM_STRING = 8;

char16_t foldCase(char16_t c) {
  return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c;
}

bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (foldCase(a[i]) != foldCase(b[i])) return false;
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

// One property of an instance: its name and its string value, nullopt for a null value.
struct Property {
  std::u16string name;
  std::optional<std::u16string> value;
};
using Instance = std::vector<Property>;

class ClassObject final : public ComObject<IWbemClassObject, IID_IWbemClassObject> {
 public:
  explicit ClassObject(Instance instance) : properties(std::move(instance)) {}

  HRESULT Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
    if (!name) return WBEM_E_INVALID_PARAMETER;
    for (const Property& property : properties) {
      if (!equalsIgnoringCase(property.name, name)) continue;
      if (value) {
        VariantInit(value);
        if (property.value) {
          const BSTR text = SysAllocString(property.value->c_str());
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
  const Instance properties;
};

class ObjectEnumerator final : public ComObject<IEnumWbemClassObject, IID_IEnumWbemClassObject> {
 public:
  // Takes over one reference to each of `taken`.
  explicit ObjectEnumerator(std::vector<IWbemClassObject*> taken) : objects(std::move(taken)) {}

  HRESULT Next(LONG, ULONG count, IWbemClassObject** out, ULONG* returned) override {
    if (!out || !returned) return WBEM_E_INVALID_PARAMETER;
    ULONG given = 0;
    while (given < count && position < objects.size()) {
      out[given++] = objects[position];
      objects[position++] = nullptr;
    }
    *returned = given;
    return given == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

 private:
  ~ObjectEnumerator() override {
    for (IWbemClassObject* object : objects) {
      if (object) object->Release();
    }
  }

  std::vector<IWbemClassObject*> objects;
  std::size_t position = 0;
};

// A class the layer provides: its property names and how its instances are found.
struct ClassDefinition {
  const char16_t* name;
  std::vector<std::u16string> propertyNames;
  std::vector<Instance> (*findInstances)();
};

std::vector<Instance> findComputerSystemProducts() {
  const std::optional<std::string> uuid = readProductUuid();
  if (!uuid) return {};
  // The UUID is ASCII, so each byte is one UTF-16 unit.
  return {Instance{{u"UUID", std::u16string(uuid->begin(), uuid->end())}}};
}

const ClassDefinition* findClass(std::u16string_view name) {
  static const ClassDefinition classes[] = {
      {u"Win32_ComputerSystemProduct", {u"UUID"}, findComputerSystemProducts},
  };
  for (const ClassDefinition& definition : classes) {
    if (equalsIgnoringCase(definition.name, name)) return &definition;
  }
  return nullptr;
}

// Splits a WQL text into words ([A-Za-z0-9_]+) and the single characters '*', '(' and ')';
// nullopt for any other character.
std::optional<std::vector<std::u16string>> splitWords(std::u16string_view text) {
  const auto isWordUnit = [](char16_t c) {
    return c == u'_' || (c < 0x80 && std::isalnum(static_cast<unsigned char>(c)));
  };
  std::vector<std::u16string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    const char16_t c = text[i];
    if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
      ++i;
    } else if (c == u'*' || c == u'(' || c == u')') {
      words.emplace_back(1, c);
      ++i;
    } else if (isWordUnit(c)) {
      const std::size_t start = i;
      while (i < text.size() && isWordUnit(text[i])) ++i;
      words.emplace_back(text.substr(start, i - start));
    } else {
      return std::nullopt;
    }
  }
  return words;
}

struct ParsedQuery {
  const ClassDefinition* definition = nullptr;
  std::optional<std::u16string> requiredProperty;  // WHERE (<Property> IS NOT NULL)
};

// Parses `query`; fails with WBEM_E_INVALID_QUERY for other syntax and WBEM_E_INVALID_CLASS for
// a class the layer lacks, which is decided before the rest is read, as WMI does.
HRESULT parseQuery(std::u16string_view query, ParsedQuery* parsed) {
  const std::optional<std::vector<std::u16string>> words = splitWords(query);
  if (!words) return WBEM_E_INVALID_QUERY;
  std::size_t next = 0;
  const auto take = [&](std::u16string_view expected) {
    if (next >= words->size() || !equalsIgnoringCase((*words)[next], expected)) return false;
    ++next;
    return true;
  };
  if (!take(u"SELECT") || !take(u"*") || !take(u"FROM") || next >= words->size()) {
    return WBEM_E_INVALID_QUERY;
  }
  parsed->definition = findClass((*words)[next++]);
  if (!parsed->definition) return WBEM_E_INVALID_CLASS;
  if (next == words->size()) return WBEM_S_NO_ERROR;

  if (!take(u"WHERE")) return WBEM_E_INVALID_QUERY;
  int parentheses = 0;
  while (take(u"(")) ++parentheses;
  if (next >= words->size()) return WBEM_E_INVALID_QUERY;
  const std::u16string& property = (*words)[next++];
  if (!take(u"IS") || !take(u"NOT") || !take(u"NULL")) return WBEM_E_INVALID_QUERY;
  while (parentheses > 0 && take(u")")) --parentheses;
  if (parentheses != 0 || next != words->size()) return WBEM_E_INVALID_QUERY;

  bool known = false;
  for (const std::u16string& name : parsed->definition->propertyNames) {
    known = known || equalsIgnoringCase(name, property);
  }
  if (!known) return WBEM_E_INVALID_QUERY;
  parsed->requiredProperty = property;
  return WBEM_S_NO_ERROR;
}

bool satisfies(const Instance& instance, const std::optional<std::u16string>& requiredProperty) {
  if (!requiredProperty) return true;
  for (const Property& property : instance) {
    if (equalsIgnoringCase(property.name, *requiredProperty)) return property.value.has_value();
  }
  return false;
}

// Releases every object of a list that has not been handed over.
class ObjectList {
 public:
  ObjectList() = default;
  ObjectList(const ObjectList&) = delete;
  ObjectList& operator=(const ObjectList&) = delete;
  ~ObjectList() {
    for (IWbemClassObject* object : objects) object->Release();
  }

  std::vector<IWbemClassObject*> objects;
};

HRESULT runQuery(std::u16string_view query, IEnumWbemClassObject** enumerator) {
  ParsedQuery parsed;
  const HRESULT hr = parseQuery(query, &parsed);
  if (FAILED(hr)) return hr;

  ObjectList list;
  for (Instance& instance : parsed.definition->findInstances()) {
    if (!satisfies(instance, parsed.requiredProperty)) continue;
    list.objects.reserve(list.objects.size() + 1);  // so that push_back cannot lose the object
    auto* object = new (std::nothrow) ClassObject(std::move(instance));
    if (!object) return E_OUTOFMEMORY;
    list.objects.push_back(object);
  }
  auto* result = new (std::nothrow) ObjectEnumerator(std::move(list.objects));
  if (!result) return E_OUTOFMEMORY;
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
    if (!equalsIgnoringCase(viewOf(language), u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    try {
      return runQuery(viewOf(query), enumerator);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return WBEM_E_INVALID_QUERY;  // nothing else is thrown; nothing may reach the caller
    }
  }
};

// Whether `name` is "ROOT\CimV2", also with the local machine's prefix "\\.\".
bool isCimV2(std::u16string_view name) {
  constexpr std::u16string_view kLocalPrefix = u"\\\\.\\";
  if (name.substr(0, kLocalPrefix.size()) == kLocalPrefix) name.remove_prefix(kLocalPrefix.size());
  return equalsIgnoringCase(name, u"ROOT\\CimV2");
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
