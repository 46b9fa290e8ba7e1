/*
 * Answers MSAA requests for a control's name and description. NameControl hangs a heap-allocated
 * Naming on the window as subclass data; on WM_GETOBJECT, NamingProc wraps Windows' standard
 * object in a new NamedAccessible and returns it through LresultFromObject. The wrapper copies the
 * Naming, so it does not need the block that WM_NCDESTROY frees. It still reads the control and
 * dialog templates through the copied pointers whenever it is asked for a name or description.
 */
#include "ui/win32/ControlAccessible.h"

// windows.h first: the headers after it build on its types.
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <oleacc.h>
// clang-format on

#include <atomic>
#include <string>

#include "core/platform/Win32Text.h"
#include "dialog/ControlNames.h"

namespace kes::ui::win32 {
namespace {

constexpr UINT_PTR kSubclassId = 0x4B4E;  // "KN"

struct Naming {
    const ControlTemplate* control;
    const DialogTemplate* dialog;
};

// The buffer has one place more than the reported length, for the terminator, and the count really
// copied sets the final size: "OK" gives length 2, a buffer of 3 and a text of 2. The reported
// length may be larger than the text, so it is not used as the result's size.
std::string WindowTextOf(HWND hwnd) {
    const int length = GetWindowTextLengthW(hwnd);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(hwnd, text.data(), length + 1)));
    return kes::win32::Narrow(text);
}

// The type is tested before lVal, because the union holds a number only for VT_I4.
bool IsSelf(const VARIANT& child) { return child.vt == VT_I4 && child.lVal == CHILDID_SELF; }

// Hands *out a copy of text; S_FALSE (nothing) for an empty text.
HRESULT ReturnText(const std::string& text, BSTR* out) {
    // *out is cleared before anything else can fail, so the caller never reads a stale pointer. On
    // S_OK the caller owns the BSTR and frees it.
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (text.empty()) return S_FALSE;
    *out = SysAllocString(kes::win32::Widen(text).c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Interface ids by __uuidof: oleacc.dll's own IID_IAccessible is a data export, which the
// import library links as a code stub.

// Windows' accessible object of the control with our name and description; everything else,
// and every other interface it offers (IEnumVARIANT, IOleWindow), is Windows' own.
class NamedAccessible final : public IAccessible {
  public:
    // Takes over the caller's reference to inner: there is no AddRef here, and the destructor
    // releases it.
    NamedAccessible(IAccessible* inner, HWND hwnd, Naming naming)
        : inner_(inner), hwnd_(hwnd), naming_(naming) {}

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        // IDispatch belongs here because IAccessible derives from it; passed on to inner_, it
        // would hand out an object that lacks our name.
        if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(IDispatch)) ||
            IsEqualIID(riid, __uuidof(IAccessible))) {
            *out = static_cast<IAccessible*>(this);
            AddRef();
            return S_OK;
        }
        return inner_->QueryInterface(riid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because refs_ is gone after delete this.
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        return inner_->GetTypeInfoCount(n);
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT i, LCID lcid, ITypeInfo** info) override {
        return inner_->GetTypeInfo(i, lcid, info);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT n, LCID lcid,
                                            DISPID* ids) override {
        return inner_->GetIDsOfNames(riid, names, n, lcid, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* info,
                                     UINT* arg) override {
        return inner_->Invoke(id, riid, lcid, flags, params, result, info, arg);
    }

    // IAccessible: the two answers of our own.
    HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override {
        if (!IsSelf(child)) return inner_->get_accName(child, name);
        // Worked out anew at each call, so a caption changed since the last one counts. An empty
        // name gives S_FALSE and does not fall back to Windows' name, unlike the description
        // below.
        return ReturnText(SpokenName(*naming_.control, *naming_.dialog, WindowTextOf(hwnd_)), name);
    }
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* description) override {
        if (!IsSelf(child)) return inner_->get_accDescription(child, description);
        const std::string text = AccessibleDescriptionFor(*naming_.control, *naming_.dialog);
        // With no description from the shared rules, Windows' own answer stands.
        if (text.empty()) return inner_->get_accDescription(child, description);
        return ReturnText(text, description);
    }

    // IAccessible: Windows' own.
    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override {
        return inner_->get_accParent(parent);
    }
    HRESULT STDMETHODCALLTYPE get_accChildCount(LONG* count) override {
        return inner_->get_accChildCount(count);
    }
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT child, IDispatch** out) override {
        return inner_->get_accChild(child, out);
    }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* value) override {
        return inner_->get_accValue(child, value);
    }
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* role) override {
        return inner_->get_accRole(child, role);
    }
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* state) override {
        return inner_->get_accState(child, state);
    }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR* help) override {
        return inner_->get_accHelp(child, help);
    }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT child, LONG* topic) override {
        return inner_->get_accHelpTopic(file, child, topic);
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR* shortcut) override {
        return inner_->get_accKeyboardShortcut(child, shortcut);
    }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* child) override {
        return inner_->get_accFocus(child);
    }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* children) override {
        return inner_->get_accSelection(children);
    }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* action) override {
        return inner_->get_accDefaultAction(child, action);
    }
    HRESULT STDMETHODCALLTYPE accSelect(LONG flags, VARIANT child) override {
        return inner_->accSelect(flags, child);
    }
    HRESULT STDMETHODCALLTYPE accLocation(LONG* x, LONG* y, LONG* w, LONG* h,
                                          VARIANT child) override {
        return inner_->accLocation(x, y, w, h, child);
    }
    HRESULT STDMETHODCALLTYPE accNavigate(LONG dir, VARIANT start, VARIANT* end) override {
        return inner_->accNavigate(dir, start, end);
    }
    HRESULT STDMETHODCALLTYPE accHitTest(LONG x, LONG y, VARIANT* child) override {
        return inner_->accHitTest(x, y, child);
    }
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override {
        return inner_->accDoDefaultAction(child);
    }
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT child, BSTR name) override {
        return inner_->put_accName(child, name);
    }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT child, BSTR value) override {
        return inner_->put_accValue(child, value);
    }

  private:
    // Private, so that outside code can end the object only through Release.
    ~NamedAccessible() { inner_->Release(); }

    IAccessible* inner_;
    HWND hwnd_;
    Naming naming_;
    // Starts at 1 for the creator, which must call Release once when done.
    std::atomic<ULONG> refs_{1};
};

LRESULT CALLBACK NamingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR /*id*/,
                            DWORD_PTR data) {
    auto* naming = reinterpret_cast<Naming*>(data);
    switch (message) {
        case WM_GETOBJECT:
            // OBJID_CLIENT is the 32-bit value -4 (0xFFFFFFFC). The cast compares the low 32 bits
            // only, so it matches whether or not a 64-bit lParam arrives sign-extended.
            if (static_cast<LONG>(lParam) == OBJID_CLIENT) {
                IAccessible* inner = nullptr;
                // If this fails, the message goes on to DefSubclassProc and the control keeps
                // Windows' plain answer.
                if (SUCCEEDED(CreateStdAccessibleObject(hwnd, OBJID_CLIENT, __uuidof(IAccessible),
                                                        reinterpret_cast<void**>(&inner)))) {
                    auto* named = new NamedAccessible(inner, hwnd, *naming);
                    const LRESULT result = LresultFromObject(__uuidof(IAccessible), wParam, named);
                    // Drops the creator's reference. LresultFromObject holds its own for the
                    // client; if it failed, this frees the wrapper and, with it, inner.
                    named->Release();
                    return result;
                }
            }
            break;
        case WM_NCDESTROY:
            // The window's last message, so naming can go. The subclass is removed first, so that
            // no later call gets the freed pointer; the message itself still travels on below.
            RemoveWindowSubclass(hwnd, NamingProc, kSubclassId);
            delete naming;
            break;
        default:
            break;
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

}  // namespace

void NameControl(HWND control, const ControlTemplate& c, const DialogTemplate& t) {
    // Once the subclass is set, the window owns this block and NamingProc deletes it. If setting
    // it fails, it is deleted here and the control keeps its standard name.
    auto* naming = new Naming{&c, &t};
    if (!SetWindowSubclass(control, NamingProc, kSubclassId, reinterpret_cast<DWORD_PTR>(naming)))
        delete naming;
}

}  // namespace kes::ui::win32
