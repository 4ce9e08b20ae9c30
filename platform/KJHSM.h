#pragma once
// HSM services. This machine has no HSM file-system filter driver and no
// data-management layer, so the context reports driver-less mode and finds no
// HSM object for any path; tests may install a provider to reach the HSM
// branches of the engine.
#include <functional>
#include <memory>
#include <string>

class KJHSMLowLevelDriverless {
public:
    virtual ~KJHSMLowLevelDriverless() = default;
    // Mount points below the object's path that lack extended-attribute support.
    virtual std::string getNonXATTRmountPoints() = 0;
};

class KJHSMServiceHelper {
public:
    static void setUseCache(bool on);
    static bool getUseCache();
    static bool IsFSFDriverLoaded();
    static int IsFSDMInstalled();
};

class KJHSMLowLevelCtx {
public:
    using Provider = std::function<KJHSMLowLevelDriverless*(const std::string& path)>;

    explicit KJHSMLowLevelCtx(int useDriver) : m_useDriver(useDriver) {}
    int getuseDriver() const { return m_useDriver; }
    // The HSM object of a path, or null when the path has none. Owned by the caller.
    KJHSMLowLevelDriverless* getByFileName(const std::string& path);

    static void setProvider(Provider provider);

private:
    int m_useDriver;
};
