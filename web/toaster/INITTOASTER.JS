/* The first toaster: one link that starts the program's scan, in the browser's language. */
var initToasterTexts = {
  en: "System Analysis Required",
  fr: "Analyse du système requise",
  de: "Systemanalyse erforderlich",
  ko: "시스템 분석 필요",
  ptbr: "Análise do sistema necessária",
  it: "Analisi del sistema necessaria",
  es: "Se requiere un análisis del sistema",
  nl: "Systeemanalyse vereist",
  pl: "Wymagana analiza systemu",
  tr: "Sistem analizi gerekli",
  uk: "Потрібен аналіз системи",
  ja: "システム分析が必要です"
};

/* The language code of the browser: lower case, "pt-br" as "ptbr", any other longer code cut
 * at its first "-". */
function InitToasterLanguage(nav) {
  var code = String(nav.language || nav.userLanguage).toLowerCase();
  if (code === "pt-br") return "ptbr";
  var dash = code.indexOf("-");
  return dash >= 0 ? code.substring(0, dash) : code;
}

function InitToasterLoad() {
  try {
    var lang = InitToasterLanguage(navigator);
    if (Object.prototype.hasOwnProperty.call(initToasterTexts, lang)) {
      document.getElementById("lnkLaunch").innerText = initToasterTexts[lang];
    }
  } catch (e) {
    // The link keeps "System Analysis Required".
  }
}

function LaunchFromToaster() {
  try {
    window.external.LaunchNBL();
  } catch (e) {
    // No toaster host: nothing to start.
  }
}
