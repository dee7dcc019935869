// The console's text tables: every text a screen shows is looked up here by key.
#pragma once

#include <cstddef>
#include <map>
#include <string>

class Language {
  public:
    virtual ~Language() = default;
    // Fills the table of the language.
    virtual void Init() = 0;
    // Text of key. A key the table lacks is added with an empty text, so the result is
    // "" for it; the pointer stays valid as long as the table lives.
    const char* GetValue(const char* key);
    const std::map<std::string, std::string>& Texts() const { return texts; }

  protected:
    struct Entry {
        const char* key;
        const char* text;
    };
    // Inserts the entries in their order.
    template <size_t N>
    void Fill(const Entry (&table)[N]) {
        for (const Entry& e : table)
            texts.emplace(e.key, e.text);
    }

    std::map<std::string, std::string> texts;
};

class Language_Chinese : public Language {
  public:
    void Init() override;
};

class Languege_English : public Language {
  public:
    void Init() override;
};
