// SPDX-License-Identifier: Apache-2.0
#include "image/bfio_handle.h"
#include "image/bitlocker.h"
#include "image/library_volume.h"
#if defined(VANDREL_HAVE_XTS_VIEW)
#include "image/fve_unlock.h"
#endif

#include <libbde.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vandrel::image {

using platform::Error;
using platform::ErrorKind;

namespace {

// Opens a BitLocker volume as a decrypted, read-only layer over another volume. openBitLocker
// picks one of two routes: BdeVolume, which wraps libbde, or, where the build has it,
// openXtsAes256, which unseals the volume key itself and reads through xtsView. Both take the keys
// first and derive the new description from that of the volume below. Method and protector numbers
// become words here, and BdeVolume::open later searches those words to decide which command-line
// option to suggest. Errors leave with a kind telling a locked volume from an unsupported or
// corrupt one.
std::string bdeError(libbde_error_t*& error, const std::string& fallback) {
    return takeLibraryError(error, &libbde_error_backtrace_sprint, &libbde_error_free, fallback);
}

// An unlisted method is still named by its number, so 0 gives "method 0x0000": 13 characters and a
// terminator, which fit the 32 bytes.
std::string methodName(std::uint16_t method) {
    switch (method) {
    case LIBBDE_ENCRYPTION_METHOD_AES_128_CBC_DIFFUSER: return "AES-CBC 128 with diffuser";
    case LIBBDE_ENCRYPTION_METHOD_AES_256_CBC_DIFFUSER: return "AES-CBC 256 with diffuser";
    case LIBBDE_ENCRYPTION_METHOD_AES_128_CBC: return "AES-CBC 128";
    case LIBBDE_ENCRYPTION_METHOD_AES_256_CBC: return "AES-CBC 256";
    case LIBBDE_ENCRYPTION_METHOD_AES_128_XTS: return "XTS-AES 128";
    case LIBBDE_ENCRYPTION_METHOD_AES_256_XTS: return "XTS-AES 256";
    default: break;
    }
    char text[32];
    std::snprintf(text, sizeof text, "method 0x%04x", method);
    return text;
}

// These words are more than display text: BdeVolume::open looks for "recovery password",
// "password" and "startup key" in the joined list, so a change of wording here must be matched
// there.
std::string protectorName(std::uint16_t type) {
    switch (type) {
    case LIBBDE_KEY_PROTECTION_TYPE_CLEAR_KEY: return "clear key";
    case LIBBDE_KEY_PROTECTION_TYPE_TPM: return "TPM";
    case LIBBDE_KEY_PROTECTION_TYPE_STARTUP_KEY: return "startup key";
    case LIBBDE_KEY_PROTECTION_TYPE_RECOVERY_PASSWORD: return "recovery password";
    case LIBBDE_KEY_PROTECTION_TYPE_PASSWORD: return "password";
    case 0x0500: return "TPM and PIN";
    case 0x0300: return "TPM and startup key";
    default: break;
    }
    char text[32];
    std::snprintf(text, sizeof text, "protector 0x%04x", type);
    return text;
}

// toupper is undefined for negative values, so each char passes through unsigned char first.
std::string upperCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Keeps order and duplicates: a TPM and a recovery password give "TPM, recovery password", and no
// protectors give an empty string.
std::string protectorList(const std::vector<std::uint16_t>& types) {
    std::string list;
    for (std::uint16_t type : types)
        list += (list.empty() ? "" : ", ") + protectorName(type);
    return list;
}

// Shared by the libbde route and openXtsAes256, so a key that does not fit is reported in the same
// words on both.
Error notUnlocked(const std::string& name, const std::string& what, const std::string& protectedBy) {
    return Error{EACCES, "cannot open " + name + ": " + what + ": the key given does not unlock it (protected by: " +
                             protectedBy + ")", ErrorKind::Locked};
}

// Owns the libbfio handle and the libbde volume. Reads need a successful open first, since that
// creates m_volume and sets the size.
class BdeVolume final : public LibraryVolume {
public:
    explicit BdeVolume(std::shared_ptr<platform::Volume> below) : m_below(std::move(below)) {}
    // The volume goes before the handle because libbde reads through m_io. Either pointer may
    // still be null when open failed early.
    ~BdeVolume() override {
        if (m_volume) {
            libbde_volume_close(m_volume, nullptr);
            libbde_volume_free(&m_volume, nullptr);
        }
        if (m_io)
            libbfio_handle_free(&m_io, nullptr);
    }

    // Sets the keys, opens, then sorts the outcome: an error (-1), no key that fits (0, or still
    // locked), or an unlocked volume whose size and description are filled in. An early return
    // leaves whatever was created to the destructor.
    platform::Result<bool> open(const UnlockKeys& keys, const std::string& name) {
        m_io = bfioHandleOver(m_below);
        libbde_error_t* error = nullptr;
        if (!m_io || libbde_volume_initialize(&m_volume, &error) != 1)
            return Error{ENOMEM, "cannot open " + name + ": " + bdeError(error, "no memory for BitLocker"), ErrorKind::Io};
        const auto* password = reinterpret_cast<const std::uint8_t*>(keys.password.data());
        const auto* recovery = reinterpret_cast<const std::uint8_t*>(keys.recoveryPassword.data());
        // The keys must be in place before the volume is opened, as that is when libbde tries
        // them. Empty ones are not handed over.
        if ((!keys.password.empty() &&
             libbde_volume_set_utf8_password(m_volume, password, keys.password.size(), &error) != 1) ||
            (!keys.recoveryPassword.empty() &&
             libbde_volume_set_utf8_recovery_password(m_volume, recovery, keys.recoveryPassword.size(), &error) != 1)) {
            // The library's message may quote what it was given.
            libbde_error_free(&error);
            return Error{EINVAL, "cannot open " + name + ": the " +
                                     (keys.recoveryPassword.empty() ? "password" : "recovery password") +
                                     " given is not in a form BitLocker uses" +
                                     (keys.recoveryPassword.empty() ? "" : " (eight groups of six digits)"),
                         ErrorKind::Locked};
        }
        if (!keys.startupKeyFile.empty()) {
            if (libbde_volume_read_startup_key(m_volume, libraryPath(keys.startupKeyFile).c_str(), &error) != 1)
                return Error{EINVAL, "cannot open " + name + ": the startup key " + keys.startupKeyFile +
                                         " cannot be read: " + bdeError(error, "not a .BEK file"), ErrorKind::Other};
            m_files.push_back(keys.startupKeyFile);
        }
        const int opened = libbde_volume_open_file_io_handle(m_volume, m_io, LIBBDE_OPEN_READ, &error);
        // Drops an error object left by a call that did not fail, so that error is null again for
        // libbde_volume_get_size below.
        if (opened != -1 && error)
            libbde_error_free(&error);
        // Stays 0 when libbde cannot tell the method, which is taken below as the sign that the
        // metadata was not understood.
        std::uint16_t method = 0;
        libbde_volume_get_encryption_method(m_volume, &method, nullptr);
        const std::string what = "BitLocker volume (" + methodName(method) + ")";
        // 0: the metadata was read, and no key given unlocks it. libbde 20190102 fails on
        // XTS-AES 256 keys, whose tweak half it takes to be too small.
        if (opened == -1) {
            // The words of the library's message are the only sign of this case: a libbde that
            // phrased it differently would end in one of the two returns after it.
            std::string reason = bdeError(error, "its metadata cannot be read");
            if (reason.find("tweak key") != std::string::npos)
                return Error{ENOTSUP, "cannot open " + name + ": BitLocker volume (XTS-AES 256): XTS-AES 256 volumes are not "
                                          "decrypted by this build (" + reason + ")",
                             ErrorKind::Unsupported};
            if (method == 0)
                return Error{ENOTSUP, "cannot open " + name + ": it is a BitLocker volume whose metadata this build cannot read (" +
                                          reason + "); volumes protected by a clear key alone and volumes encrypted "
                                          "in their used space only are among them",
                             ErrorKind::Unsupported};
            return Error{EIO, "cannot open " + name + ": " + what + ": " + reason, ErrorKind::Corrupt};
        }
        std::vector<std::uint16_t> protectors;
        std::vector<std::string> recoveryKeyIds;
        int count = 0;
        libbde_volume_get_number_of_key_protectors(m_volume, &count, nullptr);
        // At most 64 protectors are listed, whatever count the volume gives. If the count could
        // not be read it is still 0 and the list stays empty.
        for (int i = 0; i < count && i < 64; ++i) {
            libbde_key_protector_t* protector = nullptr;
            std::uint16_t type = 0;
            std::array<std::uint8_t, 16> id{};
            if (libbde_volume_get_key_protector(m_volume, i, &protector, nullptr) == 1) {
                // A type that cannot be read stays 0 and is listed as "protector 0x0000" rather
                // than left out.
                libbde_key_protector_get_type(protector, &type, nullptr);
                if (type == LIBBDE_KEY_PROTECTION_TYPE_RECOVERY_PASSWORD &&
                    libbde_key_protector_get_identifier(protector, id.data(), id.size(), nullptr) == 1)
                    recoveryKeyIds.push_back(upperCase(guidText(id)));
                libbde_key_protector_free(&protector, nullptr);
                protectors.push_back(type);
            }
        }
        const std::string protectedBy = protectorList(protectors);
        // libbde_volume_is_locked gives -1 on failure, so comparing with 0 treats an unknown state
        // as locked.
        if (opened == 0 || libbde_volume_is_locked(m_volume, nullptr) != 0) {
            if (keys.any())
                return notUnlocked(name, what, protectedBy);
            // "recovery password" contains "password", so it is looked for first and ruled out of
            // the second search. "TPM, recovery password" suggests --recovery-password, "TPM,
            // password" suggests --password, and "TPM" alone leaves option null, so the message
            // says that none can be given.
            const bool recoveryPassword = protectedBy.find("recovery password") != std::string::npos;
            const bool passwordOnly = !recoveryPassword && protectedBy.find("password") != std::string::npos;
            const char* option = recoveryPassword ? "--recovery-password"
                                 : passwordOnly   ? "--password"
                                 : protectedBy.find("startup key") != std::string::npos ? "--startup-key"
                                                                                         : nullptr;
            // Windows, a Microsoft account and Active Directory file a recovery password under
            // its protector's identifier: the user needs it to find the right one.
            std::string keyIds;
            for (const std::string& id : recoveryKeyIds)
                keyIds += (keyIds.empty() ? "" : ", ") + id;
            return Error{EACCES, "cannot open " + name + ": " + what + ", protected by: " + protectedBy +
                                     (option ? std::string("; give one with ") + option
                                             : std::string("; none of them can be given here")) +
                                     (keyIds.empty() ? "" : " (recovery key ID: " + keyIds + ")"),
                         ErrorKind::Locked};
        }
        size64_t size = 0;
        if (libbde_volume_get_size(m_volume, &size, &error) != 1)
            return Error{EIO, "cannot open " + name + ": " + what + ": " + bdeError(error, "no size"), ErrorKind::Corrupt};
        // Capped by the volume below: if libbde reports 1000 bytes and only 900 lie below, the
        // size is 900.
        m_size = std::min<std::uint64_t>(size, m_below->size());
        m_sectorSize = m_below->sectorSize();
        for (std::string& file : m_below->backingFiles())
            m_files.insert(m_files.begin(), std::move(file));
        // Starting from the lower volume's description keeps its details, and the format nests:
        // "E01" below becomes "BitLocker (AES-CBC 128) in E01".
        m_description = m_below->describe();
        m_description.format = "BitLocker (" + methodName(method) + ") in " + m_description.format;
        std::array<std::uint8_t, 16> id{};
        if (libbde_volume_get_volume_identifier(m_volume, id.data(), id.size(), nullptr) == 1)
            m_description.details.emplace_back("BitLocker Volume Identifier", guidText(id));
        m_description.details.emplace_back("BitLocker Protectors", protectedBy);
        // Zeroed, and checked for a first byte, so that an empty description adds no entry.
        std::uint8_t text[512] = {};
        if (libbde_volume_get_utf8_description(m_volume, text, sizeof text, nullptr) == 1 && text[0])
            m_description.details.emplace_back("BitLocker Description", reinterpret_cast<const char*>(text));
        return true;
    }

protected:
    ssize_t readLocked(std::uint64_t offset, std::span<std::uint8_t> out) override {
        // No error object is asked for: a failure shows only as libbde's negative result.
        return libbde_volume_read_buffer_at_offset(m_volume, out.data(), out.size(), static_cast<off64_t>(offset),
                                                   nullptr);
    }

private:
    std::shared_ptr<platform::Volume> m_below;
    libbfio_handle_t* m_io = nullptr;
    libbde_volume_t* m_volume = nullptr;
};

#if defined(VANDREL_HAVE_XTS_VIEW)
// libbde 20190102 unseals an XTS-AES 256 volume's key and then refuses it (it takes the key's
// second half for a tweak key of its own, too small): such a volume is unlocked here instead,
// from its metadata, and read through OpenSSL's AES-XTS.
platform::Result<std::shared_ptr<platform::Volume>> openXtsAes256(std::shared_ptr<platform::Volume> below,
                                                                  const FveMetadata& metadata, const UnlockKeys& keys,
                                                                  const std::string& name) {
    const std::string what = "BitLocker volume (" + methodName(metadata.method) + ")";
    std::vector<std::uint16_t> types;
    for (const FveProtector& protector : metadata.protectors)
        types.push_back(protector.type);
    const std::string protectedBy = protectorList(types);
    auto key = unsealVolumeKey(metadata, keys);
    if (!key) {
        // A Locked error without a message gets the shared wording and the protector list. Other
        // errors keep their code, kind and text, with the volume's name put in front.
        if (key.error().kind == ErrorKind::Locked && key.error().message.empty())
            return notUnlocked(name, what, protectedBy);
        return Error{key.error().code, "cannot open " + name + ": " + what + ": " + key.error().message, key.error().kind};
    }
    // Taken while below is still held here; the last line moves it into xtsView.
    platform::SourceDescription description = below->describe();
    description.format = "BitLocker (" + methodName(metadata.method) + ") in " + description.format;
    description.details.emplace_back("BitLocker Volume Identifier", guidText(metadata.volumeId));
    description.details.emplace_back("BitLocker Protectors", protectedBy);
    if (!metadata.description.empty())
        description.details.emplace_back("BitLocker Description", metadata.description);
    return xtsView(std::move(below), metadata, std::move(*key), std::move(description), keys.startupKeyFile);
}
#endif

} // namespace

// With a key given, the metadata is read first to find XTS-AES 256 volumes, which have their own
// route. Without one there is nothing to unseal with, so libbde is used and BdeVolume::open
// reports the protectors.
platform::Result<std::shared_ptr<platform::Volume>> openBitLocker(std::shared_ptr<platform::Volume> below,
                                                                  const UnlockKeys& keys, const std::string& name) {
#if defined(VANDREL_HAVE_XTS_VIEW)
    if (keys.any()) {
        // below is moved only in the return that is taken. If the metadata cannot be read or names
        // another method, it is still whole for the libbde route.
        if (auto metadata = readFveMetadata(*below); metadata && metadata->method == fve::kMethodXtsAes256)
            return openXtsAes256(std::move(below), *metadata, keys, name);
    }
#endif
    return openedVolume(std::make_shared<BdeVolume>(std::move(below)), keys, name);
}

} // namespace vandrel::image
