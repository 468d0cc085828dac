// The directory-key page: create, update, remove or type in a stream's
// authhash. Mostly a frame for its script, which fills the choices from the
// directory's own lists in the browser, posts the form here and polls the
// "processing" mode for the outcome.
//
// The script's requests carry no password: the browser's stored Basic
// credentials authorize them (a 401 makes it ask).

#include "admin/pages/authhashPage.h"

#include <random>
#include <set>

#include "admin/directoryClient.h"
#include "admin/pages/adminPageReply.h"
#include "admin/pages/pageTexts.h"
#include "admin/protocol_admincgi.h"
#include "base/scriptString.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/xmlEscape.h"
#include "config/config.h"
#include "server/streamData.h"

using utf8 = uniString::utf8;
using result_t = runnable::timeSliceResult;

namespace {

// The scripts give up on an outcome after this long.
constexpr int pollLimitMs = 120000;

// Returns markup, so the texts it is joined into must go to the page unescaped.
utf8 forumLink() {
    return utf8("<b><a target=\"_blank\" href=\"") + authhashForumThread + "\">this forum thread</a></b>";
}

// The text is inserted as markup, since callers pass line breaks and links in it. The block floats
// left at 250px, with the 450px details block beside it.
utf8 infoBlock(const utf8& text) {
    return "<div style=\"float:left;width:250px;\"><table class=\"ent\"><tr><td><div align=\"center\" class=\"infh\">"
           "<b>Information</b></div>" + text + "</td></tr></table></div>";
}

// Every row made here has the same id, "hide". The script's hideRows therefore walks all tr
// elements and compares ids, as a lookup by id would find only one row. The status row is written
// without this id, so it stays visible when the form's rows are hidden.
utf8 labelRow(const char* label, const utf8& cell) {
    return utf8("<tr id=\"hide\"><td align=\"right\"><b>") + label + "</b></td><td colspan=\"2\">" + cell + "</td></tr>";
}

// A plain button, not a submit button, so leaving the page does not run validateForm.
utf8 cancelButton() {
    return "<input class=\"submit\" type=\"button\" value=\"Cancel\" onclick=\"location.href='admin.cgi?sid=0';\">";
}

// Makes the form rows of the create page. The ids are what formScript looks up, and the names are
// what gets posted: validateForm skips elements without a name. The selects have none, so their
// choices reach the server only through the hidden inputs beside them, which validateForm fills
// just before sending.
utf8 createRows(const streamInfo& info) {
    utf8 r;
    // Cut first and escaped last: the other way round, the limit would count the escapes and could
    // cut one in two. The cut counts bytes, while the input's maxlength counts characters, so a
    // name with multi-byte characters may be shortened here below 100 characters.
    const utf8 name = escapeXML(cutToBytes(stringUtil::printableText(info.name), 100));
    r += labelRow("Station Name", "<input type=\"text\" style=\"width:100%;\" name=\"stationname\" id=\"stationname\" "
                                  "maxlength=\"100\" value=\"" + name + "\">");
    r += labelRow("Description", "<textarea rows=\"4\" cols=\"25\" style=\"resize:none;width:100%;\" name=\"description\" "
                                 "id=\"description\" maxlength=\"150\"></textarea>");
    r += labelRow("Tags", "<input type=\"text\" name=\"keywords\" id=\"keywords\" maxlength=\"120\">");
    // Cut before escaping, like the name. The script accepts an empty website, so this field may
    // stay blank.
    r += labelRow("Website", "<input type=\"text\" name=\"website\" id=\"website\" maxlength=\"128\" value=\"" +
                             escapeXML(cutToBytes(info.url, 128)) + "\">");
    // "Loading..." is also the option's value, and detailsChange and validateForm take it for no
    // choice, so the form cannot be sent before the list has arrived. The subgenre select stays
    // hidden until a list for the chosen primary genre was filled in; validateForm prefers its
    // value over the primary genre when it is shown and set.
    r += labelRow("Genre", "<input type=\"hidden\" name=\"genre\" id=\"genre\"><select id=\"primarygenre\"><option "
                           "value=\"Loading...\">Loading...</option></select> <select id=\"subgenre\" "
                           "style=\"display:none;\"><option value=\"Loading...\">Loading...</option></select><div "
                           "id=\"genrenote\"></div>");
    // With no stored langid to match, the script selects "EN" once the list is there.
    r += labelRow("Language", "<input type=\"hidden\" name=\"langid\" id=\"langid\"><select id=\"lang\"><option "
                              "value=\"Loading...\">Loading...</option></select>");
    // showStates shows the state list only while the country is "US"; for another country
    // validateForm sends stateiso empty.
    r += labelRow("Country", "<input type=\"hidden\" name=\"countryiso\" id=\"countryiso\"><input type=\"hidden\" "
                             "name=\"stateiso\" id=\"stateiso\"><select id=\"ctry\"><option value=\"Loading...\">"
                             "Loading...</option></select> <select id=\"us_states\" style=\"display:none;\"></select>");
    r += labelRow("City (Optional)", "<input type=\"text\" name=\"city\" id=\"city\" maxlength=\"128\">");
    // The value follows the check mark through changeCheckBoxValue, and validateForm sets it once
    // more before sending. An unchecked box is left out of the post altogether, so the server sees
    // this field only as "1".
    r += labelRow("Make Primary<br>Server Private",
                  "<input type=\"checkbox\" name=\"private\" id=\"private\" value=\"0\" onclick=\"changeCheckBoxValue();\"> "
                  "<input class=\"submit\" type=\"button\" value=\"?\" onclick=\"showHelp();\">");
    // The button starts disabled and detailsChange enables it once the lists are loaded and the
    // fields pass. It sits inside the status cell, so the first setStatus call replaces it, which
    // also prevents a second submit; detailsChange tests that the button still exists for this
    // reason.
    r += "<tr><td id=\"status\" align=\"center\" colspan=\"3\"><input class=\"submit\" type=\"submit\" id=\"confirm\" "
         "value=\"Create Authhash\" disabled> " + cancelButton() + "</td></tr>";
    return r;
}

// Shared by every action's script: the small helpers, the status cell and
// the polling with its time limit.
utf8 commonScript(size_t sid, const utf8& tempId) {
    // The stream ID and the temporary ID are digits only, so both can stand in the script and in
    // its request addresses without escaping.
    const utf8 s = adminPage::sidText(sid);
    // Opens the script element that stays open through everything the action appends;
    // sendAuthhashPage closes it when it puts the page together.
    utf8 j = adminPage::scriptOpen;
    // checkerDown asks for the outcome of tempId. An empty reply or code 666 means not finished,
    // and it asks again after pendingMs; otherwise the first three characters are the code and the
    // text from position 5 on goes to outcome(). The start time is set only while started is 0, so
    // the limit covers the whole series of polls and not one request. countDown shows one, two,
    // three dots and then twice none, as dots runs through 2, 3, 4, 0, 1.
    j += "var sid=\"" + s + "\";var tempId=\"" + tempId + "\";var started=0;var timeout=null;var timeoutCheck=null;"
         "var dots=1;var returnLink='<a href=\"admin.cgi?sid=0\">Click here to return to the Server Summary.</a>';"
         "var pollLimit=" + stringUtil::tos(pollLimitMs) + ";"
         "function trimString(t){return t.replace(/^\\s+|\\s+$/g,\"\");}"
         "function getHTTP(){return new XMLHttpRequest();}"
         "function setStatus(html,align,cols){var c=$(\"status\");if(!c){return;}c.align=align;c.colSpan=cols;"
         "c.innerHTML=html;}"
         "function stopWaiting(){if(timeout){clearInterval(timeout);timeout=null;}if(timeoutCheck){clearTimeout("
         "timeoutCheck);timeoutCheck=null;}}"
         "function countDown(){dots=(dots+1)%5;var d=\"\";for(var k=1;k<dots;k++){d+=\".\";}"
         "setStatus(\"<b>Processing\"+d+\"</b><br><br>This may take a while.\",\"left\",3);}"
         "function noAnswer(code){stopWaiting();setStatus(\"<b><br>Error Code: \"+code+\".<br>Check the VRAN is "
         "running and there is a working network connection.<br><br>\"+returnLink+\"</b>\",\"center\",3);}"
         "function showError(code,text){stopWaiting();setStatus(\"<b><br>Error Code: \"+code+\".<br>\"+text+"
         "\"<br><br>\"+returnLink+\"</b>\",\"center\",3);}"
         "function hideRows(){var r=document.getElementsByTagName(\"tr\");for(var k=0;k<r.length;k++){if(r[k].id==\"hide\")"
         "{r[k].style.display=\"none\";}}}"
         // Polls only once the action was handed over; gives up after pollLimit.
         "function startPolling(ms){if(!started){started=new Date().getTime();}timeoutCheck=setTimeout(checkerDown,ms);}"
         "function checkerDown(){timeoutCheck=null;if(new Date().getTime()-started>pollLimit){noAnswer(0);return;}"
         "var r=getHTTP();r.open(\"GET\",\"admin.cgi?sid=\"+sid+\"&mode=processing&tempid=\"+tempId,true);"
         "r.onreadystatechange=function(){if(r.readyState!=4){return;}if(r.status!=200){noAnswer(r.status);return;}"
         "var t=r.responseText;var code=t.length?t.substring(0,3):\"666\";"
         "if(code==\"666\"){startPolling(pendingMs);return;}outcome(code,t.substring(5));};r.send(null);}";
    // The text is not complete by itself: an action that polls must still define pendingMs and
    // outcome(code,text), which checkerDown calls. outcome() has to call stopWaiting, directly or
    // through showError, or the dots go on over the result.
    return j;
}

// The create and update pages' form handling and list filling.
utf8 formScript(const streamInfo& info, const utf8& postMode, const utf8& ypBase, const utf8& ypLink) {
    // The create page runs this script on rows that came with the page, the update page on rows
    // that arrive later. askLists requests the directory's lists, each answer fills its select and
    // calls detailsChange, and validateForm finally posts the form and starts the polling.
    utf8 j;
    // checking counts the lists that must be there, genre, country and language; the states list
    // is not counted, so its failure does not block the form. postId is the ID the form is posted
    // under: the page's own by default, while the update page sets another one. The genre and both
    // directory texts come from settings or the source and are escaped for a script string;
    // postMode is a fixed word from the caller. A failed quiet request shows no error, as the
    // genre lookups only refine the choice.
    j += "var checking=0;var secGenre=\"\";var streamGenre=\"" + escapeScriptString(info.genre) +
         "\";var ypBase=\"" + escapeScriptString(ypBase) + "\";var ypLink=\"" + escapeScriptString(ypLink) +
         "\";var postMode=\"" + postMode + "\";var postId=tempId;var req=[];"
         "function capitalise(t){return t.toLowerCase().replace(/(^|\\s)\\S/g,function(c){return c.toUpperCase();});}"
         "function browserSupportsCors(){return \"withCredentials\" in new XMLHttpRequest();}"
         "function setSelectOption(sel,v){if(!sel){return false;}for(var k=0;k<sel.options.length;k++){"
         "if(sel.options[k].value==v){sel.selectedIndex=k;return true;}}return false;}"
         // The directory's lists are parsed here; only option values and
         // texts reach our own selects, as text.
         "function fillSelect(id,text,listId){var d=new DOMParser().parseFromString(text,\"text/html\");"
         "var src=d.getElementById(listId);var sel=$(id);if(!src||!sel){return false;}sel.options.length=0;"
         "var o=src.getElementsByTagName(\"option\");for(var k=0;k<o.length;k++){"
         "sel.options[sel.options.length]=new Option(o[k].textContent,o[k].value);}return true;}"
         "function loadingFailed(){var h=[\"primarygenre\",\"ctry\",\"lang\"];for(var k=0;k<h.length;k++){var s=$(h[k]);"
         "if(s){s.options.length=0;s.options[0]=new Option(\"Loading Failed\",\"Loading...\");}}}"
         "function runUrlGetError(){if(browserSupportsCors()){setStatus(\"<br><br><b>Problem was experienced retrieving "
         "the details for the dropdown options.<br><br>Check that you can access \"+ypLink+\" or change the YP server "
         "shown to one which is valid before trying again via the 'ypaddr' option.<br><br>\"+returnLink+\"</b>\","
         "\"center\",3);}else{setStatus(\"<br><br><b>Unable to download the details for the dropdown options. You need "
         "to use a browser with 'Cross Origin Resource Sharing' (CORS) support.<br><br>\"+returnLink+\"</b>\","
         "\"center\",3);}loadingFailed();}"
         "function runUrlGet(ep,handler,slot,quiet){try{var r=getHTTP();r.open(\"GET\",ypBase+ep,true);"
         "r.onreadystatechange=function(){if(r.readyState!=4){return;}if(r.status==200){handler(r.responseText);}"
         "else if(!quiet){runUrlGetError();}};r.send(null);req[slot]=r;}catch(e){if(!quiet){"
         "setStatus(\"<br><br><b>Problem was experienced retrieving the details for the dropdown options.<br><br>You "
         "will need to change your browser's security settings to allow remote content to be downloadable in this "
         "domain. Please fix and <a href=\\\"\\\">refresh this page</a>.<br><br>\"+returnLink"
         "+\"</b>\",\"center\",3);loadingFailed();}}}";
    // The reload link above is ours; no outside text reaches it.
    j += "function setGenreOption(g){runUrlGet(\"authutil_parentgenre?genre=\"+encodeURIComponent(g),function(t){"
         "t=trimString(t);if(t==\"\"){t=g;}if(!setSelectOption($(\"primarygenre\"),t)){$(\"genrenote\").innerHTML="
         "'<div align=\"center\"><b>Select a genre for the stream</b></div>';}else{$(\"genrenote\").innerHTML=\"\";"
         "secGenre=g;askSubGenres();}detailsChange();},4,true);}"
         "function getGenreOption(g){runUrlGet(\"genrelookup?raw=1&genre=\"+encodeURIComponent(g),function(t){"
         "t=trimString(t);if(t==\"\"){var p=g.split(\",\");if(p.length==1){p=g.split(\" \");}if(p.length>2){"
         "setGenreOption(p[0]);}setGenreOption(g);}else{setGenreOption(t.split(\"\\n\")[0]);}},4,true);}"
         "function askSubGenres(){var v=$(\"primarygenre\").value;var sg=$(\"subgenre\");if(v==\"Select\"){"
         "sg.options.length=0;sg.style.display=\"none\";return;}runUrlGet(\"authutil_secondarygenre?primarygenre=\"+"
         "encodeURIComponent(v),function(t){if(fillSelect(\"subgenre\",t,\"subgenres\")){sg.style.display=\"\";"
         "setSelectOption(sg,secGenre);}else{sg.options.length=0;sg.style.display=\"none\";}},4,true);}"
         "function showStates(){$(\"us_states\").style.display=$(\"ctry\").value==\"US\"?\"\":\"none\";}"
         "function askLists(){"
         "runUrlGet(\"authutil_primarygenre\",function(t){if(!fillSelect(\"primarygenre\",t,\"prigenre\")){"
         "runUrlGetError();return;}checking++;$(\"primarygenre\").onchange=function(){secGenre=\"\";askSubGenres();"
         "detailsChange();};var g=$(\"genre\").value||streamGenre;if(g!=\"\"){getGenreOption(capitalise(g));}"
         "detailsChange();},0,false);"
         "runUrlGet(\"authutil_country\",function(t){if(!fillSelect(\"ctry\",t,\"country\")){runUrlGetError();return;}"
         "checking++;var c=$(\"ctry\");setSelectOption(c,\"00\");var l=navigator.language||\"en\";"
         "if(l.substring(0,2)!=\"en\"){setSelectOption(c,$(\"countryiso\").value||l.substring(l.lastIndexOf(\"-\")+1)"
         ".toUpperCase());}else if($(\"countryiso\").value){setSelectOption(c,$(\"countryiso\").value);}"
         "c.onchange=function(){showStates();detailsChange();};showStates();detailsChange();},1,false);"
         "runUrlGet(\"authutil_states\",function(t){if(fillSelect(\"us_states\",t,\"states\")&&$(\"stateiso\").value){"
         "setSelectOption($(\"us_states\"),$(\"stateiso\").value);}showStates();},2,false);"
         "runUrlGet(\"authutil_languages\",function(t){if(!fillSelect(\"lang\",t,\"language\")){runUrlGetError();"
         "return;}checking++;var l=$(\"lang\");if(!setSelectOption(l,$(\"langid\").value)){setSelectOption(l,\"EN\");}"
         "l.onchange=detailsChange;detailsChange();},3,false);}";
    // isValidName compares whole names without regard to case: "Radio" is refused, "Radio One"
    // passes. isUrl accepts an empty text, but "www" alone fails, as more than three characters
    // are needed. detailsChange does nothing until three lists are loaded, then marks the bad
    // fields and sets the button. validateForm returns false on every path, so the browser never
    // submits the form itself; the script posts the named fields. After a 200 it sets started back
    // to 0, so time spent polling before the post does not count against the new limit.
    j += "var reserved=[\"127.0.0.1\",\"admin\",\"auto dj\",\"auto jedi\",\"auto pj\",\"auto-dj\",\"autodj\",\"autopj\","
         "\"demo\",\"dj\",\"internet radio\",\"live\",\"local server\",\"localhost\",\"localserver\",\"music\",\"my radio\","
         "\"my server\",\"my station name\",\"my test server\",\"n/a\",\"pj\",\"playlist\",\"radio\",\"radio station\","
         "\"test\",\"test server\",\"unnamed server\",\"virtual dj\",\"virtualdj\",\"web rdio\",\"web radio\",\"song\","
         "\"teste\",\"default stream\",\"stream name\",\"radio stream\",\"whmsonic autodj\",\"autopilot\","
         "\"this is my server name\",\"unspecified name\"];"
         "function isValidName(n){n=trimString(n).toLowerCase();if(n==\"\"){return false;}"
         "if(n.replace(/[^a-z0-9\\u0080-\\u009f\\u00c0-\\u00ff]/g,\"\")==\"\"){return false;}"
         "if(n.indexOf(\"http://\")>=0){return false;}for(var k=0;k<reserved.length;k++){if(reserved[k]==n){"
         "return false;}}return true;}"
         "function isUrl(u){if(u==\"\"){return true;}var rest;if(u.indexOf(\"http://\")==0){rest=u.substring(7);}"
         "else if(u.indexOf(\"www\")==0&&u.length>3){rest=u.substring(3);}else{return false;}"
         "return /^[A-Za-z0-9@\\-:%_+.~#?&\\/=]*$/.test(rest);}"
         "function mark(e,ok){if(e){e.style.border=ok?\"\":\"1px solid red\";}}"
         "function detailsChange(){if(checking<3){return;}var n=$(\"stationname\"),w=$(\"website\"),"
         "g=$(\"primarygenre\"),c=$(\"ctry\"),l=$(\"lang\");var okName=isValidName(n.value);"
         "var okGenre=g.value!=\"Select\"&&g.value!=\"Loading...\";var okCountry=c.value!=\"Select\"&&c.value!="
         "\"Loading...\";var okLang=l.value!=\"Select\"&&l.value!=\"Loading...\";var okUrl=isUrl(trimString(w.value));"
         "mark(n,okName);mark(g,okGenre);mark(c,okCountry);mark(l,okLang);mark(w,okUrl);var b=$(\"confirm\");"
         "if(b){b.disabled=!(okName&&okGenre&&okCountry&&okLang&&okUrl);}}"
         "function attachChecks(){var n=$(\"stationname\"),w=$(\"website\");if(n){n.onkeyup=detailsChange;"
         "n.onchange=detailsChange;}if(w){w.onkeyup=detailsChange;w.onchange=detailsChange;}}"
         "function changeCheckBoxValue(){var p=$(\"private\");p.value=p.checked?\"1\":\"0\";}"
         "function showHelp(){alert(\"This option prevents the primary server of a station group or\\nthe only server "
         "appearing in the tune-in playlists provided by\\nthe Marovia Radio Directory.\\n\\nThis does not prevent "
         "clients listening to the stream with the\\nMarovia site player or via direct client connections made\\nto "
         "the VRAN's stream(s).\\n\\nDefault is always public.\");}"
         "function validateForm(){var n=$(\"stationname\");if(trimString(n.value)==\"\"){n.focus();return false;}"
         "var g=$(\"primarygenre\");if(g.value==\"Select\"||g.value==\"Loading...\"){g.focus();return false;}"
         "var c=$(\"ctry\");if(c.value==\"Select\"||c.value==\"Loading...\"){c.focus();return false;}"
         "var l=$(\"lang\");if(l.value==\"Select\"||l.value==\"Loading...\"){l.focus();return false;}"
         "var sg=$(\"subgenre\");$(\"genre\").value=(sg.style.display!=\"none\"&&sg.value&&sg.value!=\"Select\"&&"
         "sg.value!=\"Loading...\")?sg.value:g.value;$(\"countryiso\").value=c.value;$(\"stateiso\").value=c.value=="
         "\"US\"?$(\"us_states\").value:\"\";$(\"langid\").value=l.value;var p=$(\"private\");p.value=p.checked?\"1\":"
         "\"0\";hideRows();setStatus(\"<b>Processing</b><br><br>This may take a while.\",\"left\",3);"
         "var f=$(\"processing\").elements;var parts=[];for(var k=0;k<f.length;k++){var e=f[k];if(!e.name){continue;}"
         "if(e.name==\"private\"&&e.value!=\"1\"){continue;}parts.push(e.name+\"=\"+encodeURIComponent(e.value));}"
         "if(!parts.length){setStatus(\"Critical error in processing request.<br>Unable to parse details for \"+"
         "(postMode==\"createauthhash\"?\"create\":\"update\")+\".<br><br><b>\"+returnLink+\"</b>\",\"center\",3);"
         "return false;}tempId=postId;var r=getHTTP();r.open(\"POST\",\"admin.cgi?sid=\"+sid+\"&mode=\"+postMode+"
         "\"&tempid=\"+postId,true);r.setRequestHeader(\"Content-Type\",\"application/x-www-form-urlencoded; "
         "charset=UTF-8\");r.onreadystatechange=function(){if(r.readyState!=4){return;}if(r.status!=200){"
         "noAnswer(r.status);return;}started=0;startPolling(500);};r.send(parts.join(\"&\"));"
         "timeout=setInterval(countDown,250);return false;}";
    // Nothing here runs by itself. The caller's script must call askLists and attachChecks, and
    // only once the form's elements are in the document, since both look them up by id.
    return j;
}

}  // namespace

// Returns at most max bytes and drops a character that would not fit whole. With max 2, "a"
// followed by a two-byte character gives just "a": the byte at index 2 is a continuation byte, so
// the end moves back to 1.
utf8 cutToBytes(const utf8& text, size_t max) {
    if (text.size() <= max) return text;
    // text[max] is the first byte left out, and it exists because the text is longer than max. If
    // it begins a character, the cut is already between two characters and nothing more is given
    // up.
    size_t end = max;
    // Step back over continuation bytes to the start of the cut character.
    while (end > 0 && (text[end] & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Draws eight decimal digits until taken() refuses none, so taken() must leave some ID free or the
// loop does not end. Digits alone need no escaping in the script or in a query.
utf8 drawTempId(const std::function<bool(const utf8&)>& taken) {
    std::random_device device;
    for (;;) {
        utf8 id;
        // Leading zeros are kept, so the ID is always eight characters long and is text rather
        // than a number.
        for (int k = 0; k < 8; ++k) id.push_back(static_cast<uint8_t>('0' + device() % 10));
        if (!taken(id)) return id;
    }
}

// Serves four pages by action: 0 creates, 1 updates, 2 removes, and any other value edits the key
// by hand. Update and confirmed removal hand their request to the directory client before the page
// is sent, and the page polls for the outcome. Create and manual editing start nothing here; their
// scripts send a request when the form is submitted.
void protocol_admincgi::sendAuthhashPage(size_t sid, int action, const streamInfo& info, result_t& result) {
    directoryClient& directory = theDirectoryClient();
    const auto streams = streamData::getStreamIDs();
    auto taken = [&](const utf8& id) {
        // The ID is compared with stream IDs as a number, so "00000012" is refused while a stream
        // 12 exists. An ID that already has a result for this stream is refused too, as the page's
        // first poll would take that old result for its own.
        return streams.count(static_cast<size_t>(id.toInt())) != 0 || directory.hasAuthHashActionResult(sid, id);
    };
    // The ID the page polls under from the start; the create page also posts its form with it.
    const utf8 a = drawTempId(taken);
    // Only the update page needs a second ID: the check runs under a, the later post under b, so
    // the two outcomes stay apart. No action has been started under a yet, so taken() cannot know
    // it and b is compared with a directly.
    utf8 b;
    if (action == 1) {
        do b = drawTempId(taken);
        while (b == a);
    }
    // Removing is confirmed first: a GET (a link, a prefetch, another site's
    // image) only shows the question.
    const bool confirmRemove = action == 2 && request().method != "POST";
    // The check and the removal send the same fields; the other actions leave them unused.
    const directoryClient::formFields keyFields{{"vran", "1"}, {"k", directory.clientKey()}, {"authhash", info.authHash}};
    // Started before the page is built, so the script only has to poll; it never asks for the
    // check itself.
    if (action == 1) directory.runAuthHashAction(sid, a, 4, "/checkauthhash", keyFields);
    // Reached only by a POST, which the confirmation form below sends.
    if (action == 2 && !confirmRemove) directory.runAuthHashAction(sid, a, 6, "/removeauthhash", keyFields);

    const utf8 s = adminPage::sidText(sid);
    // Host and port without a scheme, as urlLink gets them for the link in error messages. ypBase
    // adds the scheme and the final slash, because the script appends the list names directly to
    // it. The browser fetches these lists, not this server.
    const utf8 ypHost = gOptions.ypaddr() + ":" + stringUtil::tos(gOptions.ypport());
    const utf8 ypBase = "http://" + ypHost + "/";

    // The other fields keep their defaults: for this kind frameTop reads only extraHead besides
    // the kind.
    adminPage::frame f;
    f.kind = adminPage::frameKind::authhash;
    utf8 body = adminPage::frameTop(f);
    // The method is not used for sending, since validateForm returns false and makes its own
    // request. The id matters: formScript's validateForm collects the fields through it.
    const utf8 formOpen = "<form id=\"processing\" method=\"GET\" autocomplete=\"off\" onsubmit=\"return validateForm();\">";
    // The update script finds this table by its id and puts a new one in its place, which gets the
    // same id.
    const utf8 detailsOpen = "<div style=\"float:left;width:450px;\"><table id=\"details\" style=\"width:100%;\">";
    // Closes the form as well, so each body that uses it must have opened a form before
    // detailsOpen.
    const utf8 detailsClose = "</table></div></form>";
    const utf8 lockText = "Creating an authhash will lock it to the IP of the machine used to register it so if this "
                          "changes then you will not be able to easily change or remove the authhash created.<br><br>This "
                          "<u>does not</u> prevent you from using the authhash on other machines providing the same station "
                          "(i.e. in a cluster).<br><br>If there is a problem or your IP changes and you need to manage your "
                          "authhash then you will need to contact support via " + forumLink() + " to get the issue fixed.";
    // Each branch fills this beginning with an open script element, directly or through
    // commonScript, and leaves it open.
    utf8 script;

    if (action == 0) {
        // The rows come with the page, filled from the stream's present name and website.
        body += formOpen +
                infoBlock("Creating an authhash locks it to the IP of the machine used for registration. If this changes "
                          "then you will need to contact support to be able to make any changes.<br><br>This <u>does "
                          "not</u> prevent you from using the authhash on other machines providing the same station (i.e. "
                          "in a server cluster).<br><br>If there is a problem or your IP changes and you need to manage "
                          "your authhash then you will need to contact support via " + forumLink() +
                          " to get the issue fixed.") +
                detailsOpen + createRows(info) + detailsClose;
        // Every code but 200 is shown as an error with the text that came with it. askLists and
        // attachChecks run straight away, as the form is already in the page above.
        script = commonScript(sid, a) + formScript(info, "createauthhash", ypBase, urlLink(ypHost, false)) +
                 "var pendingMs=250;function outcome(code,text){stopWaiting();if(code==\"200\"){setStatus(\"<b>Authhash "
                 "was created and saved to the configuration file. You may need to wait up to 10 minutes for the authhash "
                 "to be seen on all YP servers.<br><br>\"+returnLink+\"</b>\",\"center\",2);}else{showError(code,text);}}"
                 "askLists();attachChecks();";
    } else if (action == 1) {
        // Holds only an empty status cell at first, which shows the progress of the check. The
        // form's rows come later as the text of outcome 668.
        body += formOpen + infoBlock(lockText) + detailsOpen +
                "<tr><td id=\"status\" align=\"center\" colspan=\"3\"></td></tr>" + detailsClose;
        // Two outcomes pass through here. Code 668 ends the check: its text becomes the new
        // details table, and only then do askLists and attachChecks run, because the elements they
        // look up come with that text. Submitting the form then switches tempId to postId, the
        // second ID, so the polling that follows reports the update itself, where 200 means
        // success.
        script = commonScript(sid, a) + formScript(info, "updateauthhash", ypBase, urlLink(ypHost, false)) +
                 "postId=\"" + b + "\";var pendingMs=250;function outcome(code,text){if(code==\"668\"){stopWaiting();"
                 "var old=$(\"details\");var t=document.createElement(\"table\");t.id=\"details\";t.style.width=\"100%\";"
                 "t.align=\"left\";t.border=0;t.innerHTML=text;old.parentNode.replaceChild(t,old);askLists();"
                 "attachChecks();return;}stopWaiting();if(code==\"200\"){setStatus(\"<b>Authhash was updated.<br><br>"
                 "Streams using the authhash may have had their source kicked<br>if the updated authhash details cannot "
                 "be immediately applied.<br><br><a href=\\\"admin.cgi?sid=0&refresh=1\\\">Click here to return to the "
                 "Server Summary.</a></b>\",\"center\",2);}else{showError(code,text);}}"
                 // The check was started with the page itself.
                 "timeout=setInterval(countDown,250);startPolling(250);";
    } else if (action == 2 && confirmRemove) {
        // Posts back to the remove action. On that request confirmRemove is false, so the removal
        // starts and the page below is sent. The form has no onsubmit, so the browser submits it
        // without a script.
        body += "<form id=\"processing\" method=\"POST\" action=\"admin.cgi?sid=" + s +
                "&mode=register&register=remove\">" + infoBlock(lockText) + detailsOpen +
                "<tr><td id=\"status\" align=\"center\" colspan=\"3\"><b>Remove the authhash of stream #" + s +
                " from the Directory?</b><br><br><input class=\"submit\" type=\"submit\" id=\"confirm\" value=\"Remove "
                "Authhash\"> " + cancelButton() + "</td></tr>" + detailsClose;
        // This page needs no functions of its own; the opening is there to match the closing tag
        // that is added to every page.
        script = adminPage::scriptOpen;
    } else if (action == 2) {
        // The removal is already running, so the page has just the status cell and no button to
        // submit.
        body += formOpen + infoBlock(lockText) + detailsOpen +
                "<tr><td id=\"status\" align=\"center\" colspan=\"3\"></td></tr>" + detailsClose;
        // Polls first after 250 ms and then every 500 ms while the outcome is pending, up to the
        // common limit.
        script = commonScript(sid, a) +
                 "var pendingMs=500;function outcome(code,text){stopWaiting();if(code==\"200\"){setStatus(\"<b>Authhash "
                 "was removed.<br><br>\"+returnLink+\"</b>\",\"center\",3);}else{showError(code,text);}}"
                 "timeout=setInterval(countDown,250);startPolling(250);";
    } else {
        // Other streams' keys are offered only to the server administrator.
        std::set<utf8> keys;
        // The set keeps a key shared by several streams once and lists the keys in order.
        for (const auto& c : gOptions.getStreamConfigs(true))
            if (!c.second.authHash.empty() && (m_serverAdmin || c.first == sid)) keys.insert(c.second.authHash);
        // Adds the key the page was called with, which the configurations gone through above need
        // not contain.
        if (!info.authHash.empty()) keys.insert(info.authHash);
        utf8 rows;
        // With no key known the select is left out, and the script below tests the same condition
        // before it touches it.
        if (!keys.empty()) {
            // The value "select" stands for no choice: changeExisting leaves the text field alone
            // when it sees it.
            utf8 list = "<select id=\"existing\"><option value=\"select\">Select an existing authhash to use if "
                        "required...</option>";
            for (const auto& k : keys) list += "<option value=\"" + escapeXML(k) + "\">" + escapeXML(k) + "</option>";
            rows += labelRow("Existing Authhash", list + "</select>");
        }
        // Cut to the field's maxlength. The same text goes into the field and into the script, so
        // the two compare equal until the user changes something.
        const utf8 original = cutToBytes(info.authHash, 20);
        rows += labelRow("Stream Authhash", "<input type=\"text\" name=\"authhash\" id=\"authhash\" maxlength=\"20\" "
                                            "style=\"width:100%;\" value=\"" + escapeXML(original) + "\">");
        // The button has the id "submit" here and is enabled in the markup; the authhashChange
        // call at the end of the script disables it as the page loads.
        rows += "<tr><td id=\"status\" align=\"center\" colspan=\"3\"><input class=\"submit\" type=\"submit\" id=\"submit\" "
                "value=\"Save Authhash\"> " + cancelButton() + "</td></tr>";
        body += formOpen +
                infoBlock("Manually editing is only required if you need to clone an authhash from an existing system "
                          "e.g. if setting up a relay of the original stream or if you know for certain that the authhash "
                          "is no longer valid then it can be manually removed.<br><br>If you remove an authhash by "
                          "mistake then you will need to contact support via " + forumLink() +
                          " to get assistance in re-obtaining it (assuming it was valid).") +
                detailsOpen + rows + detailsClose;
        // The button is enabled only for a changed value that is empty or exactly 20 letters and
        // digits. Clearing an existing key is therefore allowed, while 19 characters get a red
        // border and a disabled button. An unchanged key is not marked red, but it cannot be saved
        // either.
        script = commonScript(sid, a) + "var pendingMs=250;var original=\"" + escapeScriptString(original) + "\";"
                 "function isValidAuthhash(t){return /^[A-Za-z0-9]*$/.test(t);}"
                 "function authhashChange(){var t=trimString($(\"authhash\").value);var ok=isValidAuthhash(t);"
                 "$(\"authhash\").style.border=(t==\"\"||(t.length==20&&ok))?\"\":\"1px solid red\";"
                 "$(\"submit\").disabled=!((t==\"\"||t.length==20)&&t!=original&&ok);}";
        // Without the select, setting its onchange would throw and stop the rest of the script,
        // including the definition of validateForm's handlers on the text field.
        if (!keys.empty())
            script += "function changeExisting(){var v=$(\"existing\").value;if(v!=\"select\"){$(\"authhash\").value=v;}"
                      "authhashChange();}$(\"existing\").onchange=changeExisting;";
        // Unlike the other actions this one does not poll: the reply to the request is already the
        // outcome. An empty reply counts as code 200; otherwise the first three characters are the
        // code and the text starts at position 5. Hiding the rows leaves the field in the
        // document, so its value can still be read afterwards. The final authhashChange call sets
        // the button for the initial value.
        script += "function validateForm(){hideRows();setStatus(\"<b>Processing</b><br><br>This may take a while.\","
                  "\"left\",3);var v=trimString($(\"authhash\").value);var r=getHTTP();r.open(\"GET\",\"admin.cgi?sid=\"+"
                  "sid+\"&mode=manualauthhash&tempid=\"+tempId+\"&authhash=\"+encodeURIComponent(v),true);"
                  "r.onreadystatechange=function(){if(r.readyState!=4){return;}stopWaiting();if(r.status==0){"
                  "noAnswer(0);return;}var t=r.responseText;var code=t.length?t.substring(0,3):\"200\";"
                  "if(code==\"200\"){setStatus(\"<b>Authhash was changed and saved to the configuration file.<br>The "
                  "stream will update as applicable to the changes made.<br><br>\"+returnLink+\"</b>\",\"center\",3);}"
                  "else{showError(code,t.substring(5));}};r.send(null);timeout=setInterval(countDown,250);return false;}"
                  "$(\"authhash\").onkeyup=authhashChange;$(\"authhash\").onchange=authhashChange;authhashChange();";
    }
    // The script runs as soon as it is read and looks elements up by id, so it has to follow the
    // body. The closing tag here ends the element every branch left open.
    body += "</body></html>" + script + "</script>";
    // Sent with no-cache because the temporary IDs are drawn for this one page: a copy from the
    // cache would poll under an old ID, and its action would not have been started again.
    sendMessageAndClose(adminPage::reply(body, clientAcceptsGzip(), adminPage::lengthLine::tight, true), result);
}
