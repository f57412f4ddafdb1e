// Registration and login through the host's authentication module, the two
// records they return, and the invite code of a new wallet.
//
// `login` stores the key it was given only once the platform has accepted
// it, so a refused key never replaces the one stored before.
#include "common.hpp"

namespace tmn::enrol {

namespace {

constexpr const char* INVALID_KEY_MESSAGE =
    "Invalid private key format. Expected hex string (64 characters) or 32 bytes.";
constexpr const char* NO_CONNECTION_MESSAGE =
    "Cannot reach TallowMere server. Check your network connection and try again.";

py::object resolve_optional_invite_code(py::object invite_code) {
    return auth().attr("_normalize_invite_code")(invite_code);
}

py::object resolve_invite_code(py::object invite_code) {
    py::object code = invite_code;
    if (code.is_none()) code = lib().os.attr("environ").attr("get")("TALLOWMERE_INVITE_CODE");
    py::object canonical = auth().attr("_normalize_invite_code")(code);
    if (canonical.is_none())
        fail(PyExc_ValueError, py::str("Invite code required. Pass --invite-code, set TALLOWMERE_INVITE_CODE, "
                                       "or call register(invite_code=...)."));
    return canonical;
}

// The canonical directory of `given`, stored as the process's data directory
// and created with its missing parents.
py::object adopt_data_dir(py::object given) {
    py::object dir = mattr("_canonical_data_dir")(given);
    config()["data_dir"] = dir;
    lib().os.attr("makedirs")(dir, py::arg("exist_ok") = true);
    return dir;
}

// The manager for `key`, authenticated; `map_error` replaces the errors the
// caller maps and rethrows every other.
template <class MapError>
py::object authenticated_manager(py::object key, py::object invite_code, bool with_invite, MapError&& map_error) {
    py::object am;
    try {
        py::object cls = auth().attr("AuthManager");
        py::object server_url = config_get("server_url", py::none());
        am = with_invite ? cls(key, server_url, py::arg("invite_code") = invite_code) : cls(key, server_url);
        am.attr("authenticate")();
    } catch (py::error_already_set& e) {
        map_error(e);
        throw;
    }
    return am;
}

py::object register_wallet(py::object invite_code, py::object data_dir, py::object bootstrap_runtime) {
    py::object dir = adopt_data_dir(data_dir.is_none() ? config_get("data_dir", py::none()) : data_dir);
    py::object key = mattr("_read_wallet_key")(dir);
    py::object code;
    // The existing-wallet road only when a key was stored before this call.
    // A registration that found none keeps the invite code it resolved also
    // when it adopts the key a racing registration stored first: that
    // wallet's sign-up may not have reached the platform yet.
    const bool found_key = !key.is_none();
    // A new key is stored only where no key file is: another registration on
    // this directory that stored its key first wins, and this one goes on
    // with that key, so no signed-up wallet loses its key.
    for (int attempt = 0; key.is_none(); ++attempt) {
        if (attempt == 3)
            fail(lib().OSError,
                 cat({"Cannot write wallet to ", mattr("_wallet_key_path")(dir), ". Check directory permissions."}));
        if (attempt == 0) code = mattr("_resolve_invite_code")(invite_code);
        py::object fresh = lib().secrets.attr("token_hex")(32);
        key = create_wallet_key(dir, fresh) ? fresh : mattr("_read_wallet_key")(dir);
    }
    if (found_key) code = mattr("_resolve_optional_invite_code")(invite_code);
    py::object a = auth();
    py::object am = authenticated_manager(mattr("_normalize_key")(key), code, true, [&](py::error_already_set& e) {
        if (e.matches(PyExc_ConnectionError))
            fail_in_handler(PyExc_ConnectionError, py::str(NO_CONNECTION_MESSAGE), e);
        if (e.matches(a.attr("RegistrationError")))
            fail_in_handler(a.attr("RegistrationError"),
                            cat({"Registration failed: ", py::handle(e.value()), ". Contact support if this persists."}), e);
        if (e.matches(a.attr("InvalidKeyError"))) fail_in_handler(PyExc_ValueError, py::str(INVALID_KEY_MESSAGE), e);
    });
    module().attr("_auth_manager") = am;
    if (truthy(bootstrap_runtime)) {
        mattr("_resolve_active_valid_universe_id")(am);
        mattr("_propagate_auth")(am, py::arg("strict") = true);
    } else {
        try {
            a.attr("_set_active_auth_manager")(am);
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            log("warning", "Failed to set active auth manager: %s", {e.value()});
        }
    }
    py::object address = am.attr("get_wallet_address")();
    if (truthy(config_get("auto_heartbeat", py::bool_(true)))) mattr("inject_heartbeat")();
    return mattr("WalletRegistration")(py::arg("address") = address);
}

py::object login(py::object private_key) {
    // The key is stored as text and gets its prefix as text: anything else
    // (bytes included) is no key this call can keep, refused before any change.
    if (!PyUnicode_Check(private_key.ptr())) fail(PyExc_ValueError, py::str(INVALID_KEY_MESSAGE));
    py::object dir = adopt_data_dir(config_get("data_dir", py::none()));
    py::object a = auth();
    py::object am = authenticated_manager(mattr("_normalize_key")(private_key), py::none(), false,
                                          [&](py::error_already_set& e) {
        if (e.matches(a.attr("InvalidKeyError"))) fail_in_handler(PyExc_ValueError, py::str(INVALID_KEY_MESSAGE), e);
        if (e.matches(PyExc_ConnectionError))
            fail_in_handler(PyExc_ConnectionError, py::str(NO_CONNECTION_MESSAGE), e);
        if (e.matches(a.attr("AuthError")))
            fail_in_handler(a.attr("AuthError"), py::str("Authentication failed. Verify your private key is correct."), e);
    });
    mattr("_write_wallet_key")(dir, private_key);
    module().attr("_auth_manager") = am;
    mattr("_propagate_auth")(am);
    py::object token = am.attr("get_token")();
    py::object expires_at = am.attr("get_token_expiry")();
    return mattr("AuthToken")(py::arg("token") = token, py::arg("expires_at") = expires_at);
}

py::str auth_token_repr(py::object self) {
    return cat({"AuthToken(token='<redacted>', expires_at=", repr_of(self.attr("expires_at")), ")"});
}

void define_records(py::module_& m) {
    py::object dc = py::module_::import("dataclasses");
    py::object str_t = builtins().attr("str");

    py::dict reg_ns = class_namespace(m, "Returned by register() on successful wallet creation/re-auth.");
    reg_ns["__qualname__"] = py::str("WalletRegistration");
    py::list reg_fields;
    reg_fields.append(py::make_tuple("address", str_t));
    m.attr("WalletRegistration") = dc.attr("make_dataclass")("WalletRegistration", reg_fields,
                                                              py::arg("namespace") = reg_ns,
                                                              py::arg("module") = m.attr("__name__"));

    py::dict tok_ns = class_namespace(m, "Returned by login() on successful authentication.");
    tok_ns["__qualname__"] = py::str("AuthToken");
    tok_ns["__repr__"] = method_object("__repr__", &auth_token_repr);
    py::list tok_fields;
    tok_fields.append(py::make_tuple("token", str_t, dc.attr("field")(py::arg("repr") = false)));
    tok_fields.append(py::make_tuple("expires_at", builtins().attr("float")));
    m.attr("AuthToken") = dc.attr("make_dataclass")("AuthToken", tok_fields, py::arg("namespace") = tok_ns,
                                                     py::arg("module") = m.attr("__name__"));
}

}  // namespace

void bind_login(py::module_& m) {
    define_records(m);
    m.def("register", &register_wallet, py::arg("invite_code") = py::none(), py::arg("data_dir") = py::none(),
          py::arg("bootstrap_runtime") = false,
          "register(invite_code=None, data_dir=None, bootstrap_runtime=False)\n--\n\nFirst-run or idempotent wallet registration.");
    m.def("login", &login, py::arg("private_key"),
          "login(private_key)\n--\n\nLogin for returning agents with existing private key.");
    m.def("_resolve_invite_code", &resolve_invite_code, py::arg("invite_code"),
          "The canonical invite code of the argument, else of TALLOWMERE_INVITE_CODE; ValueError when none.");
    m.def("_resolve_optional_invite_code", &resolve_optional_invite_code, py::arg("invite_code"),
          "The canonical invite code of the argument, or None.");
}

}  // namespace tmn::enrol
