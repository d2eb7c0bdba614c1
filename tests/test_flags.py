"""The list cleaner's flags: throw-away domains, role mailboxes, suggestions for mistyped
domains and the key of duplicates."""

import unicodedata

import pytest
from disposable_email_domains import blocklist
from hypothesis import given
from hypothesis import strategies as st

from tolvane.flags import (
    COMMON_MAIL_DOMAINS,
    ROLE_MAILBOXES,
    DisposableDomains,
    DomainSuggester,
    FirstOccurrences,
    address_key,
    comparable_domain,
    duplicates,
    edit_distance,
    is_role_local_part,
    typos,
)
from tolvane.flags.run import Flags, RunFlags, domain_answers
from tolvane.flags.typos import (
    FIRST_LEARNING_CHECKPOINT,
    SEEN_OFTEN,
    SHORT_DOMAIN_LENGTH,
    neighbouring_keys,
    plausible_slip,
)

# How many of the typos must be found, and how many of the real domains may be
# "corrected", at most.
TYPOS_FOUND_AT_LEAST = 0.90
FALSE_SUGGESTIONS_AT_MOST = 0.01

# Typos as people make them, of the domains that most addresses are at: a letter dropped,
# doubled, swapped with its neighbour or hit on the key beside it, a dot lost, and the
# top-level domain slips that sign-up forms see most.
COMMON_TYPOS = [
    ("gmial.com", "gmail.com"),
    ("gmal.com", "gmail.com"),
    ("gmaill.com", "gmail.com"),
    ("gamil.com", "gmail.com"),
    ("gnail.com", "gmail.com"),
    ("gmai.com", "gmail.com"),
    ("gmail.co", "gmail.com"),
    ("gmail.cm", "gmail.com"),
    ("gmail.con", "gmail.com"),
    ("gmail.cmo", "gmail.com"),
    ("gmail.ocm", "gmail.com"),
    ("gmail.coom", "gmail.com"),
    ("gmail.om", "gmail.com"),
    ("gmailcom", "gmail.com"),
    ("gmaiil.com", "gmail.com"),
    ("gmali.com", "gmail.com"),
    ("gmsil.com", "gmail.com"),
    ("gmaul.com", "gmail.com"),
    ("gmail.comm", "gmail.com"),
    ("gmail.vom", "gmail.com"),
    ("gmail.xom", "gmail.com"),
    ("gmail.cpm", "gmail.com"),
    ("gimail.com", "gmail.com"),
    ("gmeil.com", "gmail.com"),
    ("hmail.com", "gmail.com"),
    ("yaho.com", "yahoo.com"),
    ("yahooo.com", "yahoo.com"),
    ("yhaoo.com", "yahoo.com"),
    ("yahoo.co", "yahoo.com"),
    ("yahoo.con", "yahoo.com"),
    ("yaoo.com", "yahoo.com"),
    ("yahho.com", "yahoo.com"),
    ("tahoo.com", "yahoo.com"),
    ("yahoo.cm", "yahoo.com"),
    ("yahoo.ocm", "yahoo.com"),
    ("yaho.co.uk", "yahoo.co.uk"),
    ("yahoo.co.k", "yahoo.co.uk"),
    ("yahoo.fe", "yahoo.fr"),
    ("hotmial.com", "hotmail.com"),
    ("hotmai.com", "hotmail.com"),
    ("hotmal.com", "hotmail.com"),
    ("hotmil.com", "hotmail.com"),
    ("hotmaill.com", "hotmail.com"),
    ("hotamil.com", "hotmail.com"),
    ("hotnail.com", "hotmail.com"),
    ("hotmail.co", "hotmail.com"),
    ("hotmail.con", "hotmail.com"),
    ("hotmail.cm", "hotmail.com"),
    ("homail.com", "hotmail.com"),
    ("hotmali.com", "hotmail.com"),
    ("htomail.com", "hotmail.com"),
    ("hotmaul.com", "hotmail.com"),
    ("hoitmail.com", "hotmail.com"),
    ("hotmail.cmo", "hotmail.com"),
    ("hotmailcom", "hotmail.com"),
    ("hotmsil.com", "hotmail.com"),
    ("hotmail.co.k", "hotmail.co.uk"),
    ("hotmial.co.uk", "hotmail.co.uk"),
    ("hotmail.fe", "hotmail.fr"),
    ("hotmial.fr", "hotmail.fr"),
    ("outlok.com", "outlook.com"),
    ("outloo.com", "outlook.com"),
    ("outlool.com", "outlook.com"),
    ("otulook.com", "outlook.com"),
    ("outllok.com", "outlook.com"),
    ("outlook.co", "outlook.com"),
    ("outlook.con", "outlook.com"),
    ("oulook.com", "outlook.com"),
    ("outlokk.com", "outlook.com"),
    ("iclod.com", "icloud.com"),
    ("icoud.com", "icloud.com"),
    ("iclould.com", "icloud.com"),
    ("icloud.co", "icloud.com"),
    ("icluod.com", "icloud.com"),
    ("icloud.con", "icloud.com"),
    ("icloude.com", "icloud.com"),
    ("aol.co", "aol.com"),
    ("aol.con", "aol.com"),
    ("aoll.com", "aol.com"),
    ("ao.com", "aol.com"),
    ("live.co", "live.com"),
    ("live.con", "live.com"),
    ("lve.com", "live.com"),
    ("msn.con", "msn.com"),
    ("comcast.ent", "comcast.net"),
    ("comcat.net", "comcast.net"),
    ("comcast.nte", "comcast.net"),
    ("comast.net", "comcast.net"),
    ("verizon.ner", "verizon.net"),
    ("verizn.net", "verizon.net"),
    ("sbcgloabl.net", "sbcglobal.net"),
    ("sbcglobal.ner", "sbcglobal.net"),
    ("bellsouth.nte", "bellsouth.net"),
    ("bellsout.net", "bellsouth.net"),
    ("att.ner", "att.net"),
    ("earthlink.ent", "earthlink.net"),
    ("btinternet.co", "btinternet.com"),
    ("btinterent.com", "btinternet.com"),
    ("btinternt.com", "btinternet.com"),
    ("virginmedia.co", "virginmedia.com"),
    ("virignmedia.com", "virginmedia.com"),
    ("gmx.ent", "gmx.net"),
    ("gmx.dee", "gmx.de"),
    ("web.dee", "web.de"),
    ("t-onlien.de", "t-online.de"),
    ("tonline.de", "t-online.de"),
    ("t-online.e", "t-online.de"),
    ("orange.ffr", "orange.fr"),
    ("ornage.fr", "orange.fr"),
    ("wanado.fr", "wanadoo.fr"),
    ("wanaddo.fr", "wanadoo.fr"),
    ("laposte.nte", "laposte.net"),
    ("lapost.net", "laposte.net"),
    ("libero.iy", "libero.it"),
    ("lbero.it", "libero.it"),
    ("virgilo.it", "virgilio.it"),
    ("protonmial.com", "protonmail.com"),
    ("protonmail.co", "protonmail.com"),
    ("protonmal.com", "protonmail.com"),
    ("yandex.ri", "yandex.ru"),
    ("yandx.ru", "yandex.ru"),
    ("mail.ri", "mail.ru"),
    ("rambler.ry", "rambler.ru"),
    ("seznma.cz", "seznam.cz"),
    ("googlemial.com", "googlemail.com"),
    ("googlemail.co", "googlemail.com"),
    ("rocketmial.com", "rocketmail.com"),
    ("ymial.com", "ymail.com"),
    ("uol.com.bt", "uol.com.br"),
    ("bol.com.brr", "bol.com.br"),
    ("terra.com.bt", "terra.com.br"),
    ("naver.co", "naver.com"),
    ("navr.com", "naver.com"),
    ("hanmial.net", "hanmail.net"),
    ("qq.con", "qq.com"),
    ("163.con", "163.com"),
    ("rediffmial.com", "rediffmail.com"),
    ("bigpnd.com", "bigpond.com"),
    ("bigpond.con", "bigpond.com"),
    ("optusnet.com.a", "optusnet.com.au"),
    ("shaw.cq", "shaw.ca"),
    ("sympatico.cs", "sympatico.ca"),
    ("rogers.con", "rogers.com"),
    ("cox.ner", "cox.net"),
    ("charter.ner", "charter.net"),
    ("optonline.ne", "optonline.net"),
]

# Real mail domains, correctly spelt, that few addresses are at: universities, ISPs, small
# mail services and companies, from many countries, none of them a common mail domain.
# Short names and names one edit from a common one are in on purpose (q.com next to
# qq.com, yahoo.ie next to yahoo.de, hotmail.no next to hotmail.nl): they are where a
# suggester goes wrong.
RARE_REAL_DOMAINS = """
mit.edu stanford.edu harvard.edu berkeley.edu umich.edu ucla.edu caltech.edu cmu.edu pitt.edu psu.edu
upenn.edu columbia.edu nyu.edu cornell.edu yale.edu brown.edu dartmouth.edu princeton.edu jhu.edu
georgetown.edu gwu.edu umd.edu rutgers.edu bu.edu bc.edu tufts.edu northeastern.edu brandeis.edu
wisc.edu umn.edu illinois.edu uchicago.edu northwestern.edu purdue.edu iu.edu osu.edu msu.edu nd.edu
wustl.edu vanderbilt.edu uky.edu ku.edu unl.edu iastate.edu uiowa.edu ou.edu okstate.edu lsu.edu
uga.edu clemson.edu sc.edu auburn.edu ua.edu olemiss.edu msstate.edu uark.edu utk.edu wvu.edu syr.edu
rit.edu rpi.edu wpi.edu stevens.edu njit.edu drexel.edu temple.edu villanova.edu fordham.edu cuny.edu
buffalo.edu binghamton.edu stonybrook.edu albany.edu rochester.edu uvm.edu unh.edu umaine.edu
uconn.edu uri.edu umass.edu udel.edu hawaii.edu alaska.edu unm.edu nmsu.edu unlv.edu unr.edu
boisestate.edu montana.edu uwyo.edu ndsu.edu williams.edu amherst.edu swarthmore.edu pomona.edu
carleton.edu oberlin.edu bowdoin.edu middlebury.edu wellesley.edu vassar.edu grinnell.edu colby.edu
bates.edu hamilton.edu colgate.edu davidson.edu macalester.edu kenyon.edu reed.edu wesleyan.edu
smith.edu haverford.edu bucknell.edu lafayette.edu lehigh.edu rice.edu tulane.edu emory.edu duke.edu
unc.edu ncsu.edu vt.edu virginia.edu gatech.edu ufl.edu fsu.edu miami.edu utexas.edu tamu.edu asu.edu
arizona.edu colorado.edu utah.edu uw.edu washington.edu oregonstate.edu uoregon.edu ucsd.edu uci.edu
ucsb.edu ucdavis.edu usc.edu
ox.ac.uk cam.ac.uk ucl.ac.uk imperial.ac.uk kcl.ac.uk lse.ac.uk ed.ac.uk gla.ac.uk manchester.ac.uk
bristol.ac.uk leeds.ac.uk sheffield.ac.uk nottingham.ac.uk bham.ac.uk warwick.ac.uk york.ac.uk
durham.ac.uk st-andrews.ac.uk soton.ac.uk exeter.ac.uk bath.ac.uk lancaster.ac.uk qmul.ac.uk
sussex.ac.uk kent.ac.uk cardiff.ac.uk abdn.ac.uk dundee.ac.uk strath.ac.uk hw.ac.uk qub.ac.uk tcd.ie
ucd.ie ethz.ch epfl.ch uzh.ch unibe.ch unige.ch unibas.ch tum.de lmu.de uni-heidelberg.de hu-berlin.de
fu-berlin.de tu-berlin.de rwth-aachen.de kit.edu uni-bonn.de uni-koeln.de uni-hamburg.de
uni-freiburg.de uni-tuebingen.de uni-goettingen.de uni-muenster.de tu-dresden.de uni-leipzig.de
uni-jena.de uni-mainz.de uni-frankfurt.de tu-darmstadt.de uni-stuttgart.de uni-wuerzburg.de
univie.ac.at tuwien.ac.at uibk.ac.at uva.nl vu.nl uu.nl leidenuniv.nl rug.nl tudelft.nl tue.nl
utwente.nl wur.nl ru.nl eur.nl maastrichtuniversity.nl kuleuven.be ugent.be uantwerpen.be ulb.be
uclouvain.be ku.dk au.dk dtu.dk sdu.dk aau.dk uio.no ntnu.no uib.no uit.no su.se uu.se lu.se kth.se
chalmers.se gu.se ki.se liu.se umu.se helsinki.fi aalto.fi utu.fi tuni.fi oulu.fi uw.edu.pl uj.edu.pl
pw.edu.pl agh.edu.pl cuni.cz muni.cz cvut.cz vutbr.cz elte.hu bme.hu unibo.it unimi.it polimi.it
uniroma1.it unipd.it unito.it polito.it unina.it unifi.it unipi.it sns.it ub.edu uab.cat upc.edu
ucm.es uam.es uc3m.es upm.es us.es ugr.es uv.es ulisboa.pt up.pt uc.pt uminho.pt
sorbonne-universite.fr u-paris.fr ens.fr polytechnique.edu univ-lyon1.fr unistra.fr
univ-grenoble-alpes.fr u-bordeaux.fr univ-amu.fr univ-lille.fr
utoronto.ca mcgill.ca ubc.ca ualberta.ca uwaterloo.ca queensu.ca uottawa.ca umontreal.ca ucalgary.ca
mcmaster.ca uwo.ca dal.ca usask.ca umanitoba.ca uvic.ca sfu.ca yorku.ca concordia.ca carleton.ca
ulaval.ca unimelb.edu.au sydney.edu.au anu.edu.au unsw.edu.au uq.edu.au monash.edu uwa.edu.au
adelaide.edu.au uts.edu.au rmit.edu.au qut.edu.au deakin.edu.au griffith.edu.au mq.edu.au
newcastle.edu.au utas.edu.au auckland.ac.nz otago.ac.nz canterbury.ac.nz vuw.ac.nz
u-tokyo.ac.jp kyoto-u.ac.jp osaka-u.ac.jp tohoku.ac.jp nus.edu.sg ntu.edu.sg hku.hk cuhk.edu.hk
ust.hk tsinghua.edu.cn pku.edu.cn fudan.edu.cn zju.edu.cn sjtu.edu.cn kaist.ac.kr snu.ac.kr
yonsei.ac.kr korea.ac.kr postech.ac.kr iitb.ac.in iitd.ac.in iitm.ac.in iisc.ac.in technion.ac.il
tau.ac.il huji.ac.il weizmann.ac.il usp.br unicamp.br ufrj.br ufmg.br unam.mx itesm.mx uba.ar uchile.cl
puc.cl uniandes.edu.co uct.ac.za wits.ac.za sun.ac.za up.ac.za
juno.com netzero.net frontier.com frontiernet.net windstream.net centurylink.net q.com embarqmail.com
roadrunner.com twc.com rr.com mchsi.com suddenlink.net wowway.com rcn.com ptd.net videotron.ca
cogeco.ca telus.net xtra.co.nz clear.net.nz iinet.net.au tpg.com.au internode.on.net
blueyonder.co.uk tiscali.co.uk plus.net zen.co.uk orange.net aol.co.uk aol.de online.no
bredband.net spray.se home.se kolumbus.fi luukku.com suomi24.fi iol.pt netcabo.pt clix.pt terra.es
telefonica.net ono.com otenet.gr forthnet.gr inbox.lv inbox.lt mail.ee mail.bg abv.bg centrum.cz
atlas.cz volny.cz email.cz post.cz azet.sk zoznam.sk freemail.hu citromail.hu i.ua meta.ua tut.by
walla.co.il netvision.net.il mail.de posteo.de mailbox.org runbox.com riseup.net disroot.org
fastmail.fm hushmail.com mailfence.com kolabnow.com startmail.com countermail.com tuta.io hey.com
zoho.eu gmx.us gmx.fr gmx.es gmx.it web.com pop.com.br oi.com.br globo.com r7.com zipmail.com.br
prodigy.net.mx live.cl hotmail.cl yahoo.cl live.nl live.be live.it live.de hotmail.no hotmail.dk
hotmail.fi yahoo.ie yahoo.gr yahoo.in yahoo.com.sg yahoo.com.hk yahoo.com.tw yahoo.co.nz
yahoo.co.id yahoo.com.ph yahoo.com.vn sina.cn sina.com.cn 139.com 188.com 21cn.com tom.com
aliyun.com nate.com lycos.com excite.com netscape.net usa.net inbox.com mail2world.com
siemens.com bosch.com nestle.com novartis.com roche.com ikea.com volvo.com ericsson.com nokia.com
philips.com unilever.com shell.com bp.com basf.com bayer.com lufthansa.com airbus.com
thalesgroup.com renault.com michelin.com danone.com loreal.com lvmh.com hermes.com ferrero.com
barilla.com pirelli.com eni.com enel.com telefonica.com santander.com bbva.com inditex.com
heineken.com carlsberg.com maersk.com lego.com novonordisk.com spotify.com klarna.com abb.com
ubs.com swissre.com zurich.com allianz.com axa.com generali.com ing.com rabobank.nl abnamro.com
kpn.com asml.com tomtom.com booking.com adyen.com ibm.com sap.com bmw.de daimler.com porsche.de
audi.de continental.com henkel.com merckgroup.com fresenius.com zalando.de otto.de rewe.de
telekom.de dhl.com deutschebahn.com vattenfall.com equinor.com telenor.com elisa.fi kone.com
wartsila.com stora.com sandvik.com atlascopco.com electrolux.com husqvarna.com scania.com
saabgroup.com vinci.com bouygues.com saint-gobain.com capgemini.com atos.net sodexo.com
carrefour.com auchan.fr decathlon.com leroymerlin.fr sncf.fr airfrance.fr safrangroup.com
dassault-aviation.com alstom.com veolia.com engie.com edf.fr totalenergies.com sanofi.com
pernod-ricard.com kering.com chanel.com accor.com publicisgroupe.com natixis.com bnpparibas.com
societegenerale.com creditagricole.com iberdrola.es repsol.com mapfre.com indra.es acciona.com
ferrovial.com mercadona.es seat.es mango.com ferrari.com luxottica.com mediobanca.com
unicredit.eu intesasanpaolo.com leonardo.com prada.com benetton.com lavazza.com illy.com
"""
RARE_REAL_DOMAINS = RARE_REAL_DOMAINS.split()


@pytest.fixture
def suggester():
    return DomainSuggester()


def test_most_common_typos_are_corrected(suggester):
    # The typo domains are taken as not answering, as most of them do not.
    missed = [
        (typo, meant, suggester.suggest_domain(typo, domain_answers=False))
        for typo, meant in COMMON_TYPOS
        if suggester.suggest_domain(typo, domain_answers=False) != meant
    ]

    assert 1 - len(missed) / len(COMMON_TYPOS) >= TYPOS_FOUND_AT_LEAST, missed


@pytest.mark.parametrize("domain_answers", [True, False], ids=["answering", "known-dead"])
def test_real_rare_domains_are_seldom_corrected(suggester, domain_answers):
    # Answering is how real domains are met; known-dead is the harder case of a real
    # domain whose servers were down, where nearness alone decides.
    wrong = [
        (domain, suggester.suggest_domain(domain, domain_answers=domain_answers))
        for domain in RARE_REAL_DOMAINS
        if suggester.suggest_domain(domain, domain_answers=domain_answers) is not None
    ]

    assert len(wrong) / len(RARE_REAL_DOMAINS) <= FALSE_SUGGESTIONS_AT_MOST, wrong


def test_the_tables_measure_what_they_say():
    assert len(set(RARE_REAL_DOMAINS)) == len(RARE_REAL_DOMAINS)
    assert not set(RARE_REAL_DOMAINS) & set(COMMON_MAIL_DOMAINS)
    assert all(meant in COMMON_MAIL_DOMAINS and typo not in COMMON_MAIL_DOMAINS for typo, meant in COMMON_TYPOS)


@pytest.mark.parametrize("domain_answers", [True, False])
@pytest.mark.parametrize("domain", COMMON_MAIL_DOMAINS)
def test_a_common_domain_is_never_corrected(suggester, domain, domain_answers):
    assert suggester.suggest_domain(domain, domain_answers=domain_answers) is None


@pytest.mark.parametrize(
    "domain, meant",
    [
        ("gmial.com", "gmail.com"),
        ("hotmial.com", "hotmail.com"),
        ("yahooo.com", "yahoo.com"),
        ("outlok.com", "outlook.com"),
        ("hotmial.co.uk", "hotmail.co.uk"),
        ("gmail.con", "gmail.com"),
    ],
)
def test_a_parked_typo_domain_that_answers_is_corrected(suggester, domain, meant):
    assert suggester.suggest_domain(domain, domain_answers=True) == meant


@pytest.mark.parametrize(
    "domain",
    [
        "gmai.co",  # two edits in a short domain
        "hotmaill.co",  # two edits: within reach only for a domain known dead
        "yahoo.com.ar",  # another suffix: a regional site
        "gmail.co",  # a suffix that exists, for a domain that answers
        "q.com",  # too short to doubt
    ],
)
def test_a_domain_that_answers_is_doubted_only_one_edit_from_a_common_one(suggester, domain):
    assert suggester.suggest_domain(domain, domain_answers=True) is None


@pytest.mark.parametrize(
    "domain, meant",
    [
        ("GMIAL.COM", "gmail.com"),
        ("gmial.com.", "gmail.com"),
        ("acme-widgets.con", "acme-widgets.com"),
        ("hotmial.con", "hotmail.com"),
        ("libero.iy", "libero.it"),
        ("gmail.co", "gmail.com"),
        ("hotmaill.co", "hotmail.com"),
    ],
    ids=[
        "upper-case",
        "final-dot",
        "tld-slip-alone",
        "tld-slip-then-typo",
        "neighbouring-key",
        "suffix-one-edit",
        "two-edits",
    ],
)
def test_suggestions_for_a_domain_known_dead(suggester, domain, meant):
    assert suggester.suggest_domain(domain, domain_answers=False) == meant


@pytest.mark.parametrize(
    "domain",
    ["yahoo.ie", "hotmail.cl", "example.invalid", "", "a" * 300 + ".com"],
    ids=["far-keys", "suffix-two-edits", "nothing-near", "empty", "long"],
)
def test_no_suggestion_for_a_domain_known_dead(suggester, domain):
    assert suggester.suggest_domain(domain, domain_answers=False) is None


@pytest.mark.parametrize(
    "address, expected",
    [
        ("Jane.Doe+news@gmial.com", "Jane.Doe+news@gmail.com"),
        ('"a@b"@hotmial.com', '"a@b"@hotmail.com'),
        ("jane@example.org", None),
        ("no-at-sign", None),
    ],
)
def test_a_suggested_address_keeps_its_local_part(suggester, address, expected):
    assert suggester.suggest(address, domain_answers=False) == expected


def reach_learning_checkpoint(suggester):
    """Counts enough addresses at a domain near no other for the suggester to learn."""
    for _ in range(FIRST_LEARNING_CHECKPOINT):
        suggester.count_valid("filler-domain-far-from-all.example")


@pytest.mark.parametrize("seen, learned", [(SEEN_OFTEN - 1, False), (SEEN_OFTEN, True)])
def test_a_domain_the_run_finds_valid_often_becomes_a_candidate(suggester, seen, learned):
    typo = "acme-wigdets.example"
    for _ in range(seen):
        suggester.count_valid("Acme-Widgets.example")
    assert suggester.suggest_domain(typo, domain_answers=False) is None

    reach_learning_checkpoint(suggester)

    assert suggester.suggest_domain(typo, domain_answers=False) == ("acme-widgets.example" if learned else None)
    assert suggester.suggest_domain("acme-widgets.example", domain_answers=False) is None


def test_learning_happens_at_checkpoints_twice_as_far_apart(suggester):
    reach_learning_checkpoint(suggester)
    for _ in range(SEEN_OFTEN):
        suggester.count_valid("acme-widgets.example")
    for _ in range(FIRST_LEARNING_CHECKPOINT - SEEN_OFTEN - 1):
        suggester.count_valid("filler-domain-far-from-all.example")
    assert suggester.suggest_domain("acme-wigdets.example", domain_answers=False) is None

    suggester.count_valid("filler-domain-far-from-all.example")

    assert suggester.suggest_domain("acme-wigdets.example", domain_answers=False) == "acme-widgets.example"


@pytest.mark.parametrize(
    "seen_often, seen_rarely, suggested",
    [(100, 1, True), (100, 9, True), (100, 11, False), (SEEN_OFTEN, 1, False)],
)
def test_a_domain_that_answers_yields_only_to_a_far_more_common_one(suggester, seen_often, seen_rarely, suggested):
    for _ in range(seen_often):
        suggester.count_valid("northwind-traders.example")
    for _ in range(seen_rarely):
        suggester.count_valid("northwind-tradars.example")
    reach_learning_checkpoint(suggester)

    suggestion = suggester.suggest_domain("northwind-tradars.example", domain_answers=True)

    assert suggestion == ("northwind-traders.example" if suggested else None)


@pytest.mark.parametrize(
    "others", [0, typos.MAX_CANDIDATES_MATCHED_ALONE], ids=["matched-one-by-one", "found-again-through-the-index"]
)
@pytest.mark.parametrize("typo", ["acme-wigdets.com", "acme-widgetscom"], ids=["swapped", "lost-dot"])
def test_a_domain_asked_about_before_a_candidate_near_it_is_learned_gets_it_after(suggester, others, typo):
    # Under a suffix the common domains have, so that what was cached is kept and brought
    # up to date.
    filler = "filler-domain-far-from-all.com"
    assert suggester.suggest_domain(typo, domain_answers=False) is None
    for domain in ["acme-widgets.com", *(f"trader-number-{number}.com" for number in range(others))]:
        for _ in range(SEEN_OFTEN):
            suggester.count_valid(domain)
    while suggester.popularity(filler) < FIRST_LEARNING_CHECKPOINT:
        suggester.count_valid(filler)

    assert suggester.suggest_domain(typo, domain_answers=False) == "acme-widgets.com"
    assert suggester.suggest_domain("filler-domain-far-from-all.co", domain_answers=False) == filler


def test_a_typo_domain_that_answers_often_is_no_candidate(suggester):
    for _ in range(SEEN_OFTEN):
        suggester.count_valid("gmial.com")
    reach_learning_checkpoint(suggester)

    assert suggester.suggest_domain("gmial.com", domain_answers=True) == "gmail.com"
    assert suggester.suggest_domain("gmiall.com", domain_answers=False) == "gmail.com"


def test_the_run_counts_are_bounded(monkeypatch, suggester):
    monkeypatch.setattr(typos, "MAX_COUNTED_DOMAINS", 1)
    monkeypatch.setattr(typos, "MAX_LEARNED_DOMAINS", 1)
    for domain in ("first-company.example", "second-company.example"):
        for _ in range(SEEN_OFTEN):
            suggester.count_valid(domain)
    reach_learning_checkpoint(suggester)

    assert suggester.suggest_domain("first-compnay.example", domain_answers=False) == "first-company.example"
    assert suggester.suggest_domain("second-compnay.example", domain_answers=False) is None
    assert suggester.popularity("second-company.example") == 0


def test_learned_candidates_are_bounded(monkeypatch, suggester):
    monkeypatch.setattr(typos, "MAX_LEARNED_DOMAINS", 1)
    for domain in ("first-company.example", "second-company.example"):
        for _ in range(SEEN_OFTEN):
            suggester.count_valid(domain)
    reach_learning_checkpoint(suggester)

    assert suggester.suggest_domain("first-compnay.example", domain_answers=False) == "first-company.example"
    assert suggester.suggest_domain("second-compnay.example", domain_answers=False) is None
    assert suggester.popularity("second-company.example") == SEEN_OFTEN


@pytest.mark.parametrize(
    "first, second, distance",
    [
        ("", "", 0),
        ("", "abc", 3),
        ("gmail", "gmail", 0),
        ("gmial", "gmail", 1),
        ("gmal", "gmail", 1),
        ("gmaill", "gmail", 1),
        ("gnail", "gmail", 1),
        ("ab", "ba", 1),
        ("abc", "ca", 3),
        ("kitten", "sitting", 3),
    ],
)
def test_edit_distance(first, second, distance):
    assert edit_distance(first, second) == distance
    assert edit_distance(second, first) == distance


def osa_distance(first, second):
    """The same distance, written from its definition: the cheapest last step."""
    if not first or not second:
        return len(first) + len(second)
    steps = [
        osa_distance(first[:-1], second) + 1,
        osa_distance(first, second[:-1]) + 1,
        osa_distance(first[:-1], second[:-1]) + (first[-1] != second[-1]),
    ]
    if len(first) > 1 and len(second) > 1 and first[-1] == second[-2] and first[-2] == second[-1]:
        steps.append(osa_distance(first[:-2], second[:-2]) + 1)
    return min(steps)


SMALL_NAMES = st.text(alphabet="abc.", max_size=6)


@given(SMALL_NAMES, SMALL_NAMES)
def test_edit_distance_follows_its_definition(first, second):
    assert edit_distance(first, second) == osa_distance(first, second)


@given(st.text(alphabet="abc", min_size=1, max_size=12), st.text(alphabet="abc", min_size=1, max_size=12))
def test_the_index_finds_every_candidate_within_reach(candidate, typo):
    domain, meant = f"{typo}.com", f"{candidate}.com"
    reach = 1 if len(domain) <= SHORT_DOMAIN_LENGTH else 2

    suggestion = DomainSuggester([meant]).suggest_domain(domain, domain_answers=False)

    assert suggestion == (meant if 0 < edit_distance(domain, meant) <= reach else None)


@pytest.mark.parametrize(
    "first, second, neighbours",
    [
        ("r", "t", True),
        ("t", "y", True),
        ("a", "q", True),
        ("s", "w", True),
        ("q", "s", False),
        ("i", "d", False),
        ("a", "a", False),
        ("1", "2", False),
    ],
)
def test_neighbouring_keys(first, second, neighbours):
    assert neighbouring_keys(first, second) is neighbours
    assert neighbouring_keys(second, first) is neighbours


@pytest.mark.parametrize(
    "domain, candidate, plausible",
    [
        ("gmial.com", "gmail.com", True),
        ("gmailcom", "gmail.com", True),
        ("gmail.co", "gmail.com", True),
        ("hotmail.cl", "hotmail.com", False),
        ("libero.iy", "libero.it", True),
        ("yahoo.ie", "yahoo.de", False),
        ("yahoo.com.hk", "yahoo.co.uk", False),
    ],
)
def test_plausible_slips(domain, candidate, plausible):
    assert plausible_slip(domain, candidate) is plausible


@pytest.fixture
def disposable():
    return DisposableDomains(
        extra=["Burner.Example"],
        allowed=["team.mailinator.com", "example.org"],
        listed=frozenset({"mailinator.com", "temp.example.org", "xn--bcher-kva.example"}),
    )


@pytest.mark.parametrize(
    "domain, listed",
    [
        ("mailinator.com", True),
        ("MAILINATOR.COM.", True),
        ("inbox.mailinator.com", True),
        ("a.b.mailinator.com", True),
        ("notmailinator.com", False),
        ("mailinator.com.example", False),
        ("team.mailinator.com", False),
        ("x.team.mailinator.com", False),
        ("temp.example.org", True),
        ("x.temp.example.org", True),
        ("example.org", False),
        ("burner.example", True),
        ("mail.burner.example", True),
        ("Bücher.example", True),
        ("xn--bcher-kva.example", True),
        ("gmail.com", False),
        ("", False),
    ],
    ids=[
        "listed",
        "case-and-final-dot",
        "subdomain",
        "deeper-subdomain",
        "longer-name",
        "listed-name-as-label",
        "allowed-below-listed",
        "below-allowed",
        "listed-below-allowed",
        "below-listed-below-allowed",
        "allowed",
        "extra",
        "below-extra",
        "unicode-spelling",
        "ascii-spelling",
        "not-listed",
        "empty",
    ],
)
def test_disposable_domains(disposable, domain, listed):
    assert (domain in disposable) is listed
    assert disposable.address_is_disposable(f"jane@{domain}") is listed


def test_the_published_list_is_the_default():
    disposable = DisposableDomains()
    listed = sorted(blocklist)[0]

    assert listed in disposable
    assert f"www.{listed}" in disposable
    assert "gmail.com" not in disposable
    assert None not in disposable
    assert listed not in DisposableDomains(allowed=[listed])


@pytest.mark.parametrize("mailbox", sorted(ROLE_MAILBOXES))
def test_every_role_mailbox_is_one(mailbox):
    assert is_role_local_part(mailbox)
    assert is_role_local_part(mailbox.upper())


@pytest.mark.parametrize(
    "local_part, role",
    [
        ("No-Reply", True),
        ("no.reply", True),
        ("no_reply", True),
        ("do-not-reply", True),
        ("noreply+billing", True),
        ("Mailer-Daemon", True),
        ('"sales"', True),
        (" info ", True),
        ("jane", False),
        ("jane.doe", False),
        ("sales.eu", False),
        ("jane.support", False),
        ("info2", False),
        ("+info", False),
        ("", False),
    ],
)
def test_role_local_parts(local_part, role):
    assert is_role_local_part(local_part) is role


@pytest.mark.parametrize(
    "first, second",
    [
        ("Jane@Bücher.Example", "Jane@xn--bcher-kva.example"),
        ("Jane@D0.BULKCHECK.ORG", "Jane@d0.bulkcheck.org"),
        (" jane@example.org ", "jane@example.org"),
        ("jane@example.org.", "jane@example.org"),
        (unicodedata.normalize("NFD", "josé@example.org"), "josé@example.org"),
        ("jane@ex ample.org", "jane@EX AMPLE.ORG"),
    ],
    ids=["idna-spellings", "domain-case", "blanks", "final-dot", "composed-forms", "rejected-by-idna"],
)
def test_spellings_of_one_address_share_a_key(first, second):
    assert address_key(first) == address_key(second)


@pytest.mark.parametrize(
    "first, second",
    [("Jane@example.org", "jane@example.org"), ("jane@example.org", "jane@example.com"), ("jane", "jane@")],
)
def test_different_addresses_have_different_keys(first, second):
    assert address_key(first) != address_key(second)


def test_the_normalised_address_is_the_key_where_there_is_one():
    assert address_key("Jane@Bücher.Example", "Jane@xn--bcher-kva.example") == "Jane@xn--bcher-kva.example"
    assert address_key("anything", "jane@example.org") == "jane@example.org"


@pytest.mark.parametrize(
    "domain, comparable",
    [("Example.ORG", "example.org"), ("example.org.", "example.org"), ("Bücher.example", "xn--bcher-kva.example")],
)
def test_comparable_domain(domain, comparable):
    assert comparable_domain(domain) == comparable


def test_first_occurrences_name_where_a_key_first_came():
    occurrences = FirstOccurrences()

    firsts = [occurrences.first_position(key, line) for line, key in enumerate(["a", "b", "a", "", "b", "a", ""], 1)]

    assert firsts == [None, None, 1, None, 2, 1, 4]
    assert len(occurrences) == 3


def test_first_occurrences_across_growth():
    # Many times the first table's slots: the table grows several times over.
    count = 8 * duplicates.INITIAL_SLOTS
    occurrences = FirstOccurrences()
    keys = [f"user{number}@example{number % 97}.org" for number in range(count)]

    assert all(occurrences.first_position(key, number) is None for number, key in enumerate(keys))
    assert [occurrences.first_position(key, 0) for key in keys] == list(range(count))
    assert len(occurrences) == count


@given(st.lists(st.tuples(st.text(max_size=4), st.integers(min_value=0, max_value=2**64 - 1)), max_size=50))
def test_first_occurrences_as_a_dictionary_would(arrivals):
    occurrences = FirstOccurrences()
    model: dict[str, int] = {}

    for key, position in arrivals:
        assert occurrences.first_position(key, position) == model.get(key)
        model.setdefault(key, position)


def test_a_key_that_is_not_valid_unicode_has_a_first_occurrence():
    occurrences = FirstOccurrences()

    assert occurrences.first_position("jane\udcff@example.org", 7) is None
    assert occurrences.first_position("jane\udcff@example.org", 9) == 7


@pytest.mark.parametrize(
    "status, reason, answers",
    [
        ("valid", "Valid", True),
        ("unknown", "No answer in time to the DNS query for the MX records of slow.example", True),
        ("invalid", "The domain name gmial.con does not exist", False),
        ("invalid", "The domain name nomail.example does not accept email", False),
        ("invalid", "The domain name spf.example does not send email", False),
        ("invalid", "The email address contains invalid characters before the @-sign: '\"'", True),
        ("invalid", "An email address must have an @-sign", True),
    ],
)
def test_which_verdicts_say_that_a_domain_answers(status, reason, answers):
    assert domain_answers(status, reason) is answers


NO_SUCH_DOMAIN = "The domain name {} does not exist"


def test_a_run_flags_each_address_in_input_order():
    run = RunFlags(DisposableDomains(listed=frozenset({"mailinator.com"})))
    arrivals = [
        ("Jane@Bücher.example", "valid", "Valid", "Jane@xn--bcher-kva.example"),
        ("info@mailinator.com", "valid", "Valid", "info@mailinator.com"),
        ("bob@gmial.con", "invalid", NO_SUCH_DOMAIN.format("gmial.con"), None),
        ("Jane@xn--bcher-kva.example", "valid", "Valid", "Jane@xn--bcher-kva.example"),
        ("eve@gmial.com", "valid", "Valid", "eve@gmial.com"),
        ("bob@GMIAL.con", "invalid", NO_SUCH_DOMAIN.format("GMIAL.con"), None),
        ('"no..reply"@yahoo.ie', "invalid", "The email address contains invalid characters", None),
    ]

    flags = [
        run.flags(address, status, reason, line, normalized)
        for line, (address, status, reason, normalized) in enumerate(arrivals, 1)
    ]

    assert flags == [
        Flags("Jane@xn--bcher-kva.example", None, False, False, None),
        Flags("info@mailinator.com", None, True, True, None),
        Flags(None, None, False, False, "bob@gmail.com"),
        Flags("Jane@xn--bcher-kva.example", 1, False, False, None),
        Flags("eve@gmial.com", None, False, False, "eve@gmail.com"),
        Flags(None, 3, False, False, "bob@gmail.com"),
        Flags(None, None, False, True, None),
    ]


def test_a_run_learns_its_valid_domains():
    run = RunFlags()
    for line in range(FIRST_LEARNING_CHECKPOINT):
        run.flags(f"user{line}@acme-widgets.example", "valid", "Valid", line)

    typo = run.flags("jane@acme-wigdets.example", "invalid", NO_SUCH_DOMAIN.format("acme-wigdets.example"), 0)

    assert typo.suggestion == "jane@acme-widgets.example"


# (address, status, reason, normalized) of a run in which repeats, typos and one domain
# with both kinds of verdict come more than once within a batch.
BATCH = [
    ("jane@gmial.com", "invalid", "The domain name gmial.com does not exist.", None),
    ("info@example.org", "valid", "Valid", "info@example.org"),
    ("joe@gmial.com", "invalid", "The domain name gmial.com does not exist.", None),
    ("Jane@Bücher.example", "valid", "Valid", "Jane@xn--bcher-kva.example"),
    ("jane@mailinator.com", "valid", "Valid", "jane@mailinator.com"),
    ("Jane@xn--bcher-kva.example", "valid", "Valid", "Jane@xn--bcher-kva.example"),
    ("no-at-sign", "invalid", "An email address must have an @-sign.", None),
]


def test_a_batch_gets_the_flags_one_address_at_a_time_gives():
    one_by_one = RunFlags()
    expected = [
        one_by_one.flags(address, status, reason, position, normalized)
        for position, (address, status, reason, normalized) in enumerate(BATCH, 1)
    ]

    addresses, statuses, reasons, normalized = (list(column) for column in zip(*BATCH, strict=True))
    columns = RunFlags().columns(addresses, statuses, reasons, normalized, 1)

    assert [Flags(form, *rest) for form, *rest in zip(normalized, *columns, strict=True)] == expected
    assert columns.duplicate_of == [None, None, None, None, None, 4, None]


def test_a_results_flags_come_from_its_address_and_verdict():
    from tolvane import Result

    typo = Result("sales@gmial.com", "invalid", "The domain name gmial.com does not exist.")
    person = Result("jane@example.org", "valid", "Valid", "jane@example.org")

    assert (typo.role, typo.disposable, typo.suggestion) == (True, True, "sales@gmail.com")
    assert (person.role, person.disposable, person.suggestion, person.duplicate_of) == (False, False, None, None)
