// The Linux COM and WMI layer as the inventory query meets it: apartments, object creation,
// namespaces, the WQL subset, enumeration and property values, and queryInventory over all of it.
//
// Apartment state belongs to a thread, so each case that depends on it runs on a new thread of
// its own and cannot be disturbed by whatever another case left behind.
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "com_ref.h"
#include "inventory_query.h"
#include "linux/product_uuid.h"
#include "platform.h"
#include "test_text.h"
#include "unavailable.h"

namespace {

// Joining before returning makes the body finish while the caller's captured locals still exist,
// and the cases still run one after another. A fatal assertion inside the body returns from the
// body alone, so the test function goes on after this call. Whatever apartment state the body
// leaves open ends with its thread.
void runOnNewThread(const std::function<void()>& body) {
  std::thread(body).join();
}

// What the reader finds on this machine: its UUID, or nullopt when it has none.
std::optional<std::string> machineUuid() {
  // A failed read is recorded as a non-fatal test failure and then treated like a machine without
  // a UUID, so callers need to handle just two outcomes. The text is copied into a string because
  // the reader's result is local to this function.
  const ProductUuid uuid = readProductUuid();
  EXPECT_NE(uuid.status, ProductUuid::Status::failed) << "the identity files could not be read";
  if (uuid.status != ProductUuid::Status::found) return std::nullopt;
  return std::string(uuid.view());
}

// ---- Apartments --------------------------------------------------------------------------

TEST(Apartment, NestedInitialisationsAreCountedAndTheOtherModelIsRefused) {
  runOnNewThread([] {
    // The open count goes 1, then 2, with S_FALSE marking the nested call. The refused call leaves
    // it at 2.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    // A refused call opens nothing: two CoUninitialize calls balance the thread.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    // The count drops from 2 to 1 here, so the thread keeps its model and the multithreaded
    // request is still refused. The second CoUninitialize brings it to 0, and only then may the
    // other model be chosen.
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
  });
}

TEST(Apartment, InvalidArgumentsAndExtraUninitialisationsChangeNothing) {
  runOnNewThread([] {
    CoUninitialize();  // without an initialisation: ignored
    // Neither rejected call may open the apartment. CO_E_NOTINITIALIZED from CoCreateInstance
    // below confirms that, and so does the later S_OK, which would be S_FALSE or
    // RPC_E_CHANGED_MODE had an initialisation been left open.
    EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_APARTMENTTHREADED), E_INVALIDARG);
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
    // This call is one too many. The S_OK that follows shows that the thread can still be
    // initialised normally afterwards, with the other model.
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  });
}

// ---- Object creation ---------------------------------------------------------------------

// Cases that need COM: the test thread is in the single-threaded apartment for each of them.
class InApartment : public testing::Test {
 protected:
  void SetUp() override {
    // SUCCEEDED also accepts S_FALSE, because these cases run on the shared test thread, which may
    // already be in the apartment. S_FALSE counts as an initialisation too, so TearDown must
    // balance it in the same way.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  }
  void TearDown() override { CoUninitialize(); }
};

using CoCreateInstanceTest = InApartment;

TEST_F(CoCreateInstanceTest, MakesOnlyTheLocatorInProcess) {
  ComRef<IWbemLocator> outer;  // any object offered as outer asks for aggregation
  ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             outer.putVoid()),
            S_OK);
  constexpr DWORD kLocalServer = 0x4;
  // Each row after the first two changes one argument of the valid call, so the expected code can
  // be put down to that argument. The "other class" row passes an interface id as the class id:
  // both are GUIDs, so it is well formed but names no class that can be created.
  const struct {
    const char* name;
    const CLSID& clsid;
    IUnknown* outer;
    DWORD context;
    const IID& iid;
    HRESULT expected;
  } cases[] = {
      {"locator", CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, S_OK},
      {"as IUnknown", CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, S_OK},
      {"other class", IID_IWbemServices, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
       REGDB_E_CLASSNOTREG},
      {"out of process", CLSID_WbemLocator, nullptr, kLocalServer, IID_IWbemLocator,
       REGDB_E_CLASSNOTREG},
      {"aggregated", CLSID_WbemLocator, outer.get(), CLSCTX_INPROC_SERVER, IID_IWbemLocator,
       CLASS_E_NOAGGREGATION},
      {"other interface", CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemServices,
       E_NOINTERFACE},
  };
  for (const auto& c : cases) {
    void* object = &outer;  // must be overwritten on every path
    EXPECT_EQ(CoCreateInstance(c.clsid, c.outer, c.context, c.iid, &object), c.expected) << c.name;
    // A successful call hands over one reference, which is released here. The null check is fatal
    // because Release would otherwise go through a null pointer. On failure the output must have
    // been set to null, not left at the address it started with.
    if (SUCCEEDED(c.expected)) {
      ASSERT_NE(object, nullptr) << c.name;
      static_cast<IUnknown*>(object)->Release();
    } else {
      EXPECT_EQ(object, nullptr) << c.name;
    }
  }
  // With nowhere to store the object, the call has to report E_POINTER instead of writing through
  // null.
  EXPECT_EQ(
      CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, nullptr),
      E_POINTER);
  EXPECT_EQ(
      CoSetProxyBlanket(nullptr, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                        RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
      E_INVALIDARG);
}

TEST_F(CoCreateInstanceTest, ObjectsCountTheirReferencesAndAnswerForTheirInterfaces) {
  ComRef<IUnknown> unknown;
  // The counts below depend on this exact sequence: creation gives 1 reference, QueryInterface
  // makes it 2, AddRef returns 3 and Release returns 2. Another reference taken earlier in the
  // test would shift the expected numbers.
  ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             unknown.putVoid()),
            S_OK);
  ComRef<IWbemLocator> locator;
  ASSERT_EQ(unknown->QueryInterface(IID_IWbemLocator, locator.putVoid()), S_OK);
  // COM identifies an object by its IUnknown pointer, so both interfaces must lead to the same
  // address.
  EXPECT_EQ(static_cast<IUnknown*>(locator.get()), unknown.get());
  EXPECT_EQ(locator->AddRef(), 3u);
  EXPECT_EQ(locator->Release(), 2u);
  // The variable starts with its own address, simply to be non-null, so the check below can tell
  // that the refused QueryInterface cleared it.
  void* other = &other;
  EXPECT_EQ(unknown->QueryInterface(IID_IWbemServices, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(unknown->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

// ---- WMI ---------------------------------------------------------------------------------

// A locator, and services of ROOT\CimV2, for each case.
class WmiTest : public InApartment {
 protected:
  void SetUp() override {
    // The apartment has to be open first, since CoCreateInstance answers CO_E_NOTINITIALIZED
    // without it.
    InApartment::SetUp();
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               locator.putVoid()),
              S_OK);
    ASSERT_EQ(connect(u"ROOT\\CimV2", services.put()), WBEM_S_NO_ERROR);
  }

  // ConnectServer takes a BSTR, which carries its length in front of the text, so a plain literal
  // has to be copied into one. The result is held in a variable so that the string is freed after
  // success and failure alike.
  HRESULT connect(const char16_t* name, IWbemServices** out) {
    const BSTR text = SysAllocString(name);
    const HRESULT hr =
        locator->ConnectServer(text, nullptr, nullptr, nullptr, 0, nullptr, nullptr, out);
    SysFreeString(text);
    return hr;
  }

  // Runs the statement on the fixture's services, so SetUp must have connected them. The tests
  // expect a bad statement to be refused by ExecQuery itself, even though
  // WBEM_FLAG_RETURN_IMMEDIATELY is passed. Both strings are freed whatever the result.
  HRESULT query(const char16_t* language, const char16_t* statement, IEnumWbemClassObject** out) {
    const BSTR languageText = SysAllocString(language);
    const BSTR statementText = SysAllocString(statement);
    const HRESULT hr =
        services->ExecQuery(languageText, statementText,
                            WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, out);
    SysFreeString(languageText);
    SysFreeString(statementText);
    return hr;
  }

  // Members are destroyed in reverse order, so the services go before the locator that produced
  // them.
  ComRef<IWbemLocator> locator;
  ComRef<IWbemServices> services;
};

TEST_F(WmiTest, ConnectsOnlyToCimV2) {
  // The accepted rows show that case is ignored and that the local machine prefix is allowed. The
  // Security row shows that the whole path must match: beginning with ROOT\CimV2 is not enough.
  const struct {
    const char16_t* name;
    HRESULT expected;
  } cases[] = {
      {u"ROOT\\CimV2", WBEM_S_NO_ERROR},
      {u"root\\cimv2", WBEM_S_NO_ERROR},
      {u"\\\\.\\ROOT\\CIMV2", WBEM_S_NO_ERROR},
      {u"ROOT\\Default", WBEM_E_INVALID_NAMESPACE},
      {u"ROOT\\CimV2\\Security", WBEM_E_INVALID_NAMESPACE},
      {u"\\\\server\\ROOT\\CimV2", WBEM_E_INVALID_NAMESPACE},
      {u"", WBEM_E_INVALID_NAMESPACE},
  };
  for (const auto& c : cases) {
    // A new, empty reference for every row means that a non-null pointer can only come from this
    // row's call.
    ComRef<IWbemServices> other;
    EXPECT_EQ(connect(c.name, other.put()), c.expected) << narrow(c.name);
    EXPECT_EQ(other.get() != nullptr, SUCCEEDED(c.expected));
  }
  // The numeric value is pinned as well as the name. The cast compares the bits as unsigned,
  // because the failure bit at the top makes an HRESULT negative.
  EXPECT_EQ(static_cast<std::uint32_t>(WBEM_E_INVALID_NAMESPACE), 0x8004100Eu);
  ComRef<IWbemServices> other;
  // A null name is a different error from the empty name in the table: the first is a bad
  // parameter, the second a namespace that does not exist.
  EXPECT_EQ(
      locator->ConnectServer(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, other.put()),
      WBEM_E_INVALID_PARAMETER);
}

TEST_F(WmiTest, RunsTheWqlSubsetAndRefusesEverythingElse) {
  // The codes fix the order of the checks. The whole statement is first split into words, which
  // catches foreign characters and too many words; then the class is looked up; then the rest is
  // parsed. That is why junk after Win32_Processor gives WBEM_E_INVALID_CLASS, while "extra" after
  // the known class gives WBEM_E_INVALID_QUERY. For the word limit, "*" and each parenthesis count
  // as words: 9 words plus 11 pairs make 31 and pass, 12 pairs make 33 and fail. Likewise 4 words
  // plus 26 letters plus "A B" make exactly 32, and "C" is one too many.
  const struct {
    const char16_t* language;
    const char16_t* statement;
    HRESULT expected;
  } cases[] = {
      {u"WQL", u"SELECT * FROM Win32_ComputerSystemProduct WHERE (UUID IS NOT NULL)",
       WBEM_S_NO_ERROR},
      {u"wql", u"select * from win32_computersystemproduct where (uuid is not null)",
       WBEM_S_NO_ERROR},
      {u"WQL", u"SELECT * FROM Win32_ComputerSystemProduct", WBEM_S_NO_ERROR},
      {u"WQL", u"  SELECT*FROM Win32_ComputerSystemProduct WHERE UUID IS NOT NULL ",
       WBEM_S_NO_ERROR},
      {u"WQL", u"SELECT * FROM Win32_ComputerSystemProduct WHERE ((UUID IS NOT NULL))",
       WBEM_S_NO_ERROR},
      {u"SQL", u"SELECT * FROM Win32_ComputerSystemProduct", WBEM_E_INVALID_QUERY_TYPE},
      {u"WQL", u"SELECT UUID FROM Win32_ComputerSystemProduct", WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * Win32_ComputerSystemProduct", WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM", WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM Win32_ComputerSystemProduct WHERE (UUID IS NOT NULL",
       WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM Win32_ComputerSystemProduct WHERE (UUID IS NULL)",
       WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM Win32_ComputerSystemProduct WHERE (UUID = 'x')",
       WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM Win32_ComputerSystemProduct WHERE (Name IS NOT NULL)",
       WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM Win32_ComputerSystemProduct extra", WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM Win32_BaseBoard WHERE (SerialNumber IS NOT NULL)",
       WBEM_E_INVALID_CLASS},
      {u"WQL", u"SELECT * FROM Win32_Processor", WBEM_E_INVALID_CLASS},
      // A word ends only where a unit that cannot be part of it stands.
      {u"WQL", u"SELECT * FROM Win32_ComputerSystemProductX", WBEM_E_INVALID_CLASS},
      {u"WQL", u"SELECTX * FROM Win32_ComputerSystemProduct", WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM Win32_ComputerSystemProduct WHERE (UUID IS NOT NULL_)",
       WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM Win32_ComputerSystemProduct WHERE (UUID2 IS NOT NULL)",
       WBEM_E_INVALID_QUERY},
      {u"WQL", u"Select * From Win32_ComputerSystemProduct Where(uuid Is Not Null)",
       WBEM_S_NO_ERROR},
      // A character outside the subset makes the query invalid wherever it stands, also after a
      // class that the layer lacks.
      {u"WQL", u"SELECT * FROM Win32_ComputerSystemProduct;", WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM Win32_Processor WHERE $", WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM Win32_ComputerSystemProduct WHERE (\u00DCUID IS NOT NULL)",
       WBEM_E_INVALID_QUERY},
      // At most 32 words.
      {u"WQL",
       u"SELECT * FROM Win32_ComputerSystemProduct WHERE ((((((((((( UUID IS NOT NULL )))))))))))",
       WBEM_S_NO_ERROR},
      {u"WQL",
       u"SELECT * FROM Win32_ComputerSystemProduct WHERE (((((((((((( UUID IS NOT NULL "
       u"))))))))))))",
       WBEM_E_INVALID_QUERY},
      {u"WQL",
       u"SELECT * FROM Win32_Processor a b c d e f g h i j k l m n o p q r s t u v w x y z A B",
       WBEM_E_INVALID_CLASS},
      {u"WQL",
       u"SELECT * FROM Win32_Processor a b c d e f g h i j k l m n o p q r s t u v w x y z A B C",
       WBEM_E_INVALID_QUERY},
  };
  for (const auto& c : cases) {
    ComRef<IEnumWbemClassObject> enumerator;
    EXPECT_EQ(query(c.language, c.statement, enumerator.put()), c.expected) << narrow(c.statement);
    EXPECT_EQ(enumerator.get() != nullptr, SUCCEEDED(c.expected));
  }
}

// The layer's one class holds exactly what the product UUID reader finds.
TEST_F(WmiTest, EnumeratesTheProductAndReadsItsUuid) {
  // Read straight from the reader, this is the yardstick for the count and the text that WMI must
  // return.
  const std::optional<std::string> uuid = machineUuid();
  ComRef<IEnumWbemClassObject> enumerator;
  ASSERT_EQ(query(u"WQL", u"SELECT * FROM Win32_ComputerSystemProduct WHERE (UUID IS NOT NULL)",
                  enumerator.put()),
            WBEM_S_NO_ERROR);

  // Asked for two, it gives what there is and says it gave fewer.
  IWbemClassObject* objects[2] = {};
  // The 99 is a count that Next cannot give for two objects, so a call that forgets to write it is
  // noticed.
  ULONG returned = 99;
  EXPECT_EQ(enumerator->Next(WBEM_INFINITE, 2, objects, &returned), WBEM_S_FALSE);
  ASSERT_EQ(returned, uuid ? 1u : 0u);
  // The enumerator is now used up, so the count must be set back to 0. The second slot is passed
  // so that the pointer in the first one, still needed below, cannot be overwritten.
  EXPECT_EQ(enumerator->Next(WBEM_INFINITE, 1, objects + 1, &returned), WBEM_S_FALSE);
  EXPECT_EQ(returned, 0u);
  // The checks above hold on every machine, with or without a UUID. Those below use the returned
  // object and dereference the optional, so they need one.
  if (!uuid) QUON_UNAVAILABLE_HERE("this machine has no product UUID or machine id to read");

  // The reference that Next handed out is moved into this holder by storing the raw pointer,
  // without an AddRef, so it is to be released once.
  ComRef<IWbemClassObject> object;
  *object.put() = objects[0];
  // Both spellings must find the property, since WMI names ignore case.
  for (const char16_t* name : {u"UUID", u"uuid"}) {
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(object->Get(name, 0, &value, nullptr, nullptr), WBEM_S_NO_ERROR);
    // This check is fatal because bstrVal shares its storage with the other members of the VARIANT
    // and means something only when the type is VT_BSTR.
    ASSERT_EQ(value.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(value.bstrVal), wide(*uuid));
    // The comparison above stops at the first null unit, whereas SysStringLen reads the stored
    // length. Together they rule out extra units behind a terminator.
    EXPECT_EQ(SysStringLen(value.bstrVal), uuid->size());
    // Frees the BSTR that Get stored. The next round declares and initialises a new VARIANT.
    VariantClear(&value);
  }
  VARIANT value;
  VariantInit(&value);
  // A missing property leaves the VARIANT as VariantInit set it, so there is nothing to clear
  // afterwards.
  EXPECT_EQ(object->Get(u"Name", 0, &value, nullptr, nullptr), WBEM_E_NOT_FOUND);
  EXPECT_EQ(value.vt, VT_EMPTY);
}

TEST_F(WmiTest, NextGivesTheCountAskedForWithNoError) {
  // Full delivery can be tested only where there is an object to deliver.
  if (!machineUuid())
    QUON_UNAVAILABLE_HERE("this machine has no product UUID or machine id to read");
  ComRef<IEnumWbemClassObject> enumerator;
  ASSERT_EQ(query(u"WQL", u"SELECT * FROM Win32_ComputerSystemProduct", enumerator.put()),
            WBEM_S_NO_ERROR);
  ComRef<IWbemClassObject> object;
  ULONG returned = 0;
  // Success depends on the count asked for, not on whether more objects follow: one asked and one
  // given is WBEM_S_NO_ERROR, while two asked and one given, as in the case before, is
  // WBEM_S_FALSE.
  EXPECT_EQ(enumerator->Next(WBEM_INFINITE, 1, object.put(), &returned), WBEM_S_NO_ERROR);
  EXPECT_EQ(returned, 1u);
}

// ---- queryInventory over the real layer --------------------------------------------------

struct QueryRun {
  // The number of entries found, or a negative value on failure; the cases below see -2 and -3.
  int code;
  std::string output;
};

QueryRun queryCapturingLines(int row, InventoryEntry* entries, int capacity) {
  // Capturing must start before the query and end after it, and the code is stored first so that
  // the query has finished when the text is collected. Googletest allows one stdout capture at a
  // time, so calls of this helper must not nest.
  testing::internal::CaptureStdout();
  const int code = queryInventory(row, entries, capacity);
  return {code, testing::internal::GetCapturedStdout()};
}

InventoryEntry untouchedEntry() {
  InventoryEntry entry;
  // Every unit is filled, the last one included, so the text has no terminator and must be checked
  // by unit, not read as a string.
  for (WideChar& unit : entry.text) unit = u'#';
  return entry;
}

TEST(QueryInventory, ReadsTheProductUuidAndLeavesTheThreadAsItWas) {
  runOnNewThread([] {
    const std::optional<std::string> uuid = machineUuid();
    InventoryEntry entries[10];
    const QueryRun run = queryCapturingLines(kProductUuidRow, entries, 10);
    // The same line is expected whether or not a UUID exists: finding no entry is a successful
    // query that returns 0.
    EXPECT_EQ(run.output, "s6\n");
    ASSERT_EQ(run.code, uuid ? 1 : 0);
    if (uuid) {
      EXPECT_EQ(std::u16string(entries[0].text), wide(*uuid));
    }
    // The query's initialisation is balanced: the thread may join the other model now.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  });
}

TEST(QueryInventory, InTheMultithreadedApartmentFailsToInitialise) {
  runOnNewThread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    InventoryEntry entries[1] = {untouchedEntry()};
    // The query needs the single-threaded model, which this thread can no longer join, so it has
    // to stop at initialisation and leave the entry alone.
    const QueryRun run = queryCapturingLines(kProductUuidRow, entries, 1);
    EXPECT_EQ(run.code, -2);
    EXPECT_EQ(run.output, "s1\n");
    EXPECT_EQ(entries[0].text[0], u'#');
    // The thread's own initialisation is still the only one open.
    CoUninitialize();
    // S_OK after a single CoUninitialize shows that the failed query left nothing open; a leftover
    // would give RPC_E_CHANGED_MODE here.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  });
}

TEST(QueryInventory, InTheSingleThreadedApartmentBalancesOnlyItsOwnInitialisation) {
  runOnNewThread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    InventoryEntry entries[10];
    const QueryRun run = queryCapturingLines(kProductUuidRow, entries, 10);
    EXPECT_EQ(run.output, "s6\n");
    EXPECT_EQ(run.code, machineUuid() ? 1 : 0);
    // The refusal shows that the query did not close the caller's initialisation. The S_OK after
    // one CoUninitialize then shows that it did not leave its own open either. Both checks are
    // needed to prove the balance.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  });
}

TEST(QueryInventory, RowsWhoseClassTheLayerLacksFailTheQuery) {
  // Between this list and the -1 and 7 of the next test, row 4 is the one left out.
  for (const int row : {0, 1, 2, 3, 5, 6}) {
    runOnNewThread([row] {
      // Only the first entry gets the "#" pattern, so it is the one checked below.
      InventoryEntry entries[10] = {untouchedEntry()};
      const QueryRun run = queryCapturingLines(row, entries, 10);
      EXPECT_EQ(run.code, -3) << "row " << row;
      EXPECT_EQ(run.output, "") << "row " << row;
      EXPECT_EQ(entries[0].text[0], u'#') << "row " << row;
      // The query must close its apartment on the failure path too, or this call would be refused.
      EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "row " << row;
      CoUninitialize();
    });
  }
}

TEST(QueryInventory, RowsOutsideTheTableFailWithoutTouchingCom) {
  // The values lie just below the table, just past its end and far beyond it.
  for (const int row : {-1, 7, 1000}) {
    // In the multithreaded apartment any call of CoInitializeEx would show as "s1" and -2.
    runOnNewThread([row] {
      ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
      InventoryEntry entries[1] = {untouchedEntry()};
      const QueryRun run = queryCapturingLines(row, entries, 1);
      // This is the same code and the same silence as for a row whose class is lacking, so the
      // result alone would not show that COM was left out; the apartment opened above is what
      // tells the two apart.
      EXPECT_EQ(run.code, -3) << "row " << row;
      EXPECT_EQ(run.output, "") << "row " << row;
      EXPECT_EQ(entries[0].text[0], u'#') << "row " << row;
      CoUninitialize();
    });
  }
}

}  // namespace
