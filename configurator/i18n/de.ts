<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>CalibChannelConfig</name>
    <message>
        <source>Active</source>
        <translation>Aktiviert</translation>
    </message>
    <message>
        <source>Calibration range</source>
        <translation>Kalibrationsbereich</translation>
    </message>
    <message>
        <source>Channel</source>
        <translation>Kanal</translation>
    </message>
    <message>
        <source>Configuration</source>
        <translation>Konfiguration</translation>
    </message>
    <message>
        <source>Error while processing the csv file: </source>
        <translation>Fehler beim Verarbeiten der CSV-Datei: </translation>
    </message>
    <message>
        <source>Expected Value</source>
        <translation>Sollwert</translation>
    </message>
    <message>
        <source>Measured Value</source>
        <translation>Messwert</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>Points</source>
        <translation>Punkte</translation>
    </message>
    <message>
        <source>Polynomial order</source>
        <translation>Polynomgrad</translation>
    </message>
    <message>
        <source>Read form CSV</source>
        <translation>Aus CSV lesen</translation>
    </message>
    <message>
        <source>Reset</source>
        <translation>Zurücksetzen</translation>
    </message>
    <message>
        <source>Short Name</source>
        <translation>Kurzname</translation>
    </message>
    <message>
        <source>Unit</source>
        <translation>Einheit</translation>
    </message>
    <message>
        <source>Visual Precision</source>
        <translation>Anzeigegenauigkeit</translation>
    </message>
</context>
<context>
    <name>Calibration</name>
    <message>
        <source> / &lt;font color=green&gt;Configuration: &lt;b&gt;verified&lt;/b&gt;&lt;/font&gt;</source>
        <translation> / &lt;font color=green&gt;Konfiguration: &lt;b&gt;verifiziert&lt;/b&gt;&lt;/font&gt;</translation>
    </message>
    <message>
        <source> / &lt;font color=red&gt;Configuration: &lt;b&gt;verification error&lt;/b&gt;&lt;/font&gt;</source>
        <translation> / &lt;font color=red&gt;Konfiguration: &lt;b&gt;Verifikationsfehler&lt;/b&gt;&lt;/font&gt;</translation>
    </message>
    <message>
        <source> / Private+Public key loaded</source>
        <translation> / Privater+öffentlicher Schlüssel geladen</translation>
    </message>
    <message>
        <source> / Public key loaded</source>
        <translation> / Öffentlicher Schlüssel geladen</translation>
    </message>
    <message>
        <source>Any file (*)</source>
        <translation>Alle Dateien (*)</translation>
    </message>
    <message>
        <source>Calibration</source>
        <translation>Kalibration</translation>
    </message>
    <message>
        <source>Calibration data id in unsupported</source>
        <translation>Die Kennung der Kalibrationsdaten wird nicht unterstützt</translation>
    </message>
    <message>
        <source>Calibration data is for another sensor type</source>
        <translation>Die Kalibrationsdaten sind für einen anderen Sensortyp</translation>
    </message>
    <message>
        <source>Calibration data saved successfully</source>
        <translation>Kalibrationsdaten erfolgreich gespeichert</translation>
    </message>
    <message>
        <source>Calibrator</source>
        <translation>Kalibrierer</translation>
    </message>
    <message>
        <source>Description</source>
        <translation>Beschreibung</translation>
    </message>
    <message>
        <source>Digital Signature</source>
        <translation>Digitale Signatur</translation>
    </message>
    <message>
        <source>Enter a password to protect the new configuration</source>
        <translation>Passwort zum Schutz der neuen Konfiguration eingeben</translation>
    </message>
    <message>
        <source>Enter the password to unlock the current configuration</source>
        <translation>Passwort zum Entsperren der aktuellen Konfiguration eingeben</translation>
    </message>
    <message>
        <source>Error loading key from file: </source>
        <translation>Fehler beim Laden des Schlüssels aus der Datei: </translation>
    </message>
    <message>
        <source>Error reading calibration config</source>
        <translation>Fehler beim Lesen der Kalibrationskonfiguration</translation>
    </message>
    <message>
        <source>Export</source>
        <translation>Exportieren</translation>
    </message>
    <message>
        <source>Export calibration data</source>
        <translation>Kalibrationsdaten exportieren</translation>
    </message>
    <message>
        <source>Forget keys</source>
        <translation>Schlüssel vergessen</translation>
    </message>
    <message>
        <source>Generate key-pair</source>
        <translation>Schlüsselpaar erzeugen</translation>
    </message>
    <message>
        <source>Import</source>
        <translation>Importieren</translation>
    </message>
    <message>
        <source>Import calibration data</source>
        <translation>Kalibrationsdaten importieren</translation>
    </message>
    <message>
        <source>Kiv VornConfigurator - Calibration</source>
        <translation>Kiv VornConfigurator - Kalibration</translation>
    </message>
    <message>
        <source>Kiv-Vorn calibration data {}</source>
        <translation>Kiv-Vorn Kalibrationsdaten {}</translation>
    </message>
    <message>
        <source>Load private key</source>
        <translation>Privaten Schlüssel laden</translation>
    </message>
    <message>
        <source>Load public key</source>
        <translation>Öffentlichen Schlüssel laden</translation>
    </message>
    <message>
        <source>Maximum length of description ({} bytes) reached</source>
        <translation>Maximale Länge der Beschreibung ({} Bytes) erreicht</translation>
    </message>
    <message>
        <source>Private key loaded successfully</source>
        <translation>Privater Schlüssel erfolgreich geladen</translation>
    </message>
    <message>
        <source>Private key saved successfully</source>
        <translation>Privater Schlüssel erfolgreich gespeichert</translation>
    </message>
    <message>
        <source>Protect with Password</source>
        <translation>Mit Passwort schützen</translation>
    </message>
    <message>
        <source>Public key loaded successfully</source>
        <translation>Öffentlicher Schlüssel erfolgreich geladen</translation>
    </message>
    <message>
        <source>Public key saved successfully</source>
        <translation>Öffentlicher Schlüssel erfolgreich gespeichert</translation>
    </message>
    <message>
        <source>Read</source>
        <translation>Lesen</translation>
    </message>
    <message>
        <source>Reading configuration succeeded</source>
        <translation>Konfiguration erfolgreich gelesen</translation>
    </message>
    <message>
        <source>Save private key</source>
        <translation>Privaten Schlüssel speichern</translation>
    </message>
    <message>
        <source>Save public key</source>
        <translation>Öffentlichen Schlüssel speichern</translation>
    </message>
    <message>
        <source>Sensor Name</source>
        <translation>Sensorname</translation>
    </message>
    <message>
        <source>Sign</source>
        <translation>Signieren</translation>
    </message>
    <message>
        <source>Unknown calibration config</source>
        <translation>Unbekannte Kalibrationskonfiguration</translation>
    </message>
    <message>
        <source>Valid until</source>
        <translation>Gültig bis</translation>
    </message>
    <message>
        <source>Write</source>
        <translation>Schreiben</translation>
    </message>
    <message>
        <source>Writing configuration failed</source>
        <translation>Schreiben der Konfiguration fehlgeschlagen</translation>
    </message>
    <message>
        <source>Writing configuration succeeded</source>
        <translation>Konfiguration erfolgreich geschrieben</translation>
    </message>
    <message>
        <source>Wrong password to unlock current configuration</source>
        <translation>Falsches Passwort zum Entsperren der aktuellen Konfiguration</translation>
    </message>
    <message>
        <source>a empty configuration will be generated</source>
        <translation>eine leere Konfiguration wird erzeugt</translation>
    </message>
</context>
<context>
    <name>CalibrationMeasValReader</name>
    <message>
        <source>Calibration - Channel {channel}, Row {row}</source>
        <translation>Kalibration - Kanal {channel}, Zeile {row}</translation>
    </message>
    <message>
        <source>Count</source>
        <translation>Anzahl</translation>
    </message>
    <message>
        <source>Every</source>
        <translation>Alle</translation>
    </message>
    <message>
        <source>Start</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>s</source>
        <translation>s</translation>
    </message>
</context>
<context>
    <name>Channelconfig</name>
    <message>
        <source>+ x² ⋅</source>
        <translation></translation>
    </message>
    <message>
        <source>+ x³ ⋅</source>
        <translation></translation>
    </message>
    <message>
        <source>+ x⋅</source>
        <translation></translation>
    </message>
    <message>
        <source>0</source>
        <translation></translation>
    </message>
    <message>
        <source>1</source>
        <translation></translation>
    </message>
    <message>
        <source>Active</source>
        <translation>Aktiviert</translation>
    </message>
    <message>
        <source>Adjusting</source>
        <translation>Justierung</translation>
    </message>
    <message>
        <source>Base Conversion</source>
        <translation>Basis Umrechnung</translation>
    </message>
    <message>
        <source>Channel</source>
        <translation>Kanal</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>Zurücksetzen</translation>
    </message>
    <message>
        <source>Conversion</source>
        <translation>Umrechnung</translation>
    </message>
    <message>
        <source>Display Conversion</source>
        <translation>Anzeige Umrechnung</translation>
    </message>
    <message>
        <source>Form</source>
        <translation></translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>Short Name</source>
        <translation>Kurzname</translation>
    </message>
    <message>
        <source>Unit</source>
        <translation>Einheit</translation>
    </message>
    <message>
        <source>Visual Precision</source>
        <translation>Anzeigegenauigkeit</translation>
    </message>
</context>
<context>
    <name>FwUpdater</name>
    <message>
        <source>&lt;h1&gt;{}&lt;/h1&gt;
&lt;h3&gt;{}&lt;/h3&gt;
&lt;p&gt;
Current version: &lt;tt&gt;{}&lt;/tt&gt; - Available version: &lt;tt&gt;{}&lt;/tt&gt;&lt;/p&gt;</source>
        <translation>&lt;h1&gt;{}&lt;/h1&gt;
&lt;h3&gt;{}&lt;/h3&gt;
&lt;p&gt;
Aktuelle Version: &lt;tt&gt;{}&lt;/tt&gt; - Verfügbare Version: &lt;tt&gt;{}&lt;/tt&gt;&lt;/p&gt;</translation>
    </message>
    <message>
        <source>&lt;h1&gt;{}&lt;/h1&gt;
&lt;h3&gt;{}&lt;/h3&gt;
&lt;p&gt;Version to install: &lt;tt&gt;{}&lt;/tt&gt;&lt;/p&gt;</source>
        <translation>&lt;h1&gt;{}&lt;/h1&gt;
&lt;h3&gt;{}&lt;/h3&gt;
&lt;p&gt;Zu installierende Version: &lt;tt&gt;{}&lt;/tt&gt;&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Activating bootloader failed</source>
        <translation>Aktivieren des Bootloaders fehlgeschlagen</translation>
    </message>
    <message>
        <source>Bootloader activated, starting update</source>
        <translation>Bootloader aktiviert, Aktualisierung wird gestartet</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Dialog</source>
        <translation></translation>
    </message>
    <message>
        <source>Install</source>
        <translation>Installieren</translation>
    </message>
    <message>
        <source>Kiv VornConfigurator - Firmware Update</source>
        <translation>Kiv VornConfigurator - Firmware-Aktualisierung</translation>
    </message>
    <message>
        <source>Press &lt;i&gt;Install&lt;/i&gt; to proceed or &lt;i&gt;Close&lt;/i&gt; to cancel</source>
        <translation>&lt;i&gt;Installieren&lt;/i&gt; drücken, um fortzufahren, oder &lt;i&gt;Schließen&lt;/i&gt;, um abzubrechen</translation>
    </message>
    <message>
        <source>Press &lt;i&gt;Update&lt;/i&gt; to proceed or &lt;i&gt;Close&lt;/i&gt; to cancel</source>
        <translation>&lt;i&gt;Aktualisieren&lt;/i&gt; drücken, um fortzufahren, oder &lt;i&gt;Schließen&lt;/i&gt;, um abzubrechen</translation>
    </message>
    <message>
        <source>Software number mismatch, abort</source>
        <translation>Softwarenummer stimmt nicht überein, Abbruch</translation>
    </message>
    <message>
        <source>Starting update</source>
        <translation>Aktualisierung wird gestartet</translation>
    </message>
    <message>
        <source>TextLabel</source>
        <translation></translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Aktualisieren</translation>
    </message>
    <message>
        <source>applying update failed: {}</source>
        <translation>Anwenden der Aktualisierung fehlgeschlagen: {}</translation>
    </message>
    <message>
        <source>bootloader operation successful</source>
        <translation>Bootloader-Vorgang erfolgreich</translation>
    </message>
    <message>
        <source>download complete, reboot to bootloader</source>
        <translation>Download abgeschlossen, Neustart in den Bootloader</translation>
    </message>
    <message>
        <source>downloading firmware</source>
        <translation>Firmware wird heruntergeladen</translation>
    </message>
    <message>
        <source>error opening the device in bootloader mode&lt;br&gt;close and try again</source>
        <translation>Fehler beim Öffnen des Geräts im Bootloader-Modus&lt;br&gt;schließen und erneut versuchen</translation>
    </message>
    <message>
        <source>no device available</source>
        <translation>kein Gerät verfügbar</translation>
    </message>
    <message>
        <source>no download information found</source>
        <translation>keine Download-Information gefunden</translation>
    </message>
    <message>
        <source>starting application failed: {}</source>
        <translation>Starten der Anwendung fehlgeschlagen: {}</translation>
    </message>
    <message>
        <source>write description failed: {}</source>
        <translation>Schreiben der Beschreibung fehlgeschlagen: {}</translation>
    </message>
    <message>
        <source>write image failed: {}</source>
        <translation>Schreiben des Abbilds fehlgeschlagen: {}</translation>
    </message>
</context>
<context>
    <name>Help</name>
    <message>
        <source># Vorn-Configurator
*{} Kiv, Version: {}*

This tool lets you configure the following properties of your Vorn-Sensor:

*Sensor*

- Name
- Operator name
- Password

Once a password is set, the settings can only be read or written when the password matches. A blank password switches the protection off again.

*Channel*

- Short name (shown for example on the display of the Kiv DL-8 data logger)
- Name
- Unit
- Display precision settings
- Simple data conversion with gain and offset: ƒᵪ = a×x + b

A channel configuration is either *active* (its values replace the defaults) or *inactive* (stored on the sensor but not used). Selecting *Clear* deletes it.
</source>
        <translation># Vorn-Configurator
*{} Kiv, Version: {}*

Mit diesem Werkzeug stellen Sie die folgenden Eigenschaften Ihres Vorn-Sensors ein:

*Sensor*

- Name
- Name des Betreibers
- Passwort

Ist ein Passwort gesetzt, lassen sich die Einstellungen nur mit dem passenden Passwort lesen oder schreiben. Ein leeres Passwort schaltet den Schutz wieder ab.

*Kanal*

- Kurzname (wird zum Beispiel im Display des Datenloggers Kiv DL-8 angezeigt)
- Name
- Einheit
- Einstellungen der Anzeigegenauigkeit
- Einfache Umrechnung der Daten mit Verstärkung und Versatz: ƒᵪ = a×x + b

Eine Kanalkonfiguration ist entweder *aktiv* (ihre Werte ersetzen die Vorgaben) oder *inaktiv* (auf dem Sensor gespeichert, aber nicht verwendet). Mit *Zurücksetzen* wird sie gelöscht.
</translation>
    </message>
    <message>
        <source>Dialog</source>
        <translation></translation>
    </message>
    <message>
        <source>Kiv VornConfigurator - Help</source>
        <translation>Kiv VornConfigurator - Hilfe</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Calibration</source>
        <translation>Kalibration</translation>
    </message>
    <message>
        <source>MainWindow</source>
        <translation></translation>
    </message>
    <message>
        <source>Measuring values</source>
        <translation>Messwerte</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>Protect with password</source>
        <translation>Mit Passwort schützen</translation>
    </message>
    <message>
        <source>Read</source>
        <translation>Lesen</translation>
    </message>
    <message>
        <source>Serial</source>
        <translation>Seriennummer</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>Write</source>
        <translation>Schreiben</translation>
    </message>
</context>
<context>
    <name>MeasVal</name>
    <message>
        <source>Form</source>
        <translation></translation>
    </message>
    <message>
        <source>TextLabel</source>
        <translation></translation>
    </message>
</context>
<context>
    <name>MeasValDialog</name>
    <message>
        <source>%vs</source>
        <translation></translation>
    </message>
    <message>
        <source>Kiv VornConfigurator - Sensor Value(s)</source>
        <translation>Kiv VornConfigurator - Sensorwert(e)</translation>
    </message>
    <message>
        <source>Measurement Value(s)</source>
        <translation>Messwert(e)</translation>
    </message>
</context>
<context>
    <name>Password</name>
    <message>
        <source>Enter password</source>
        <translation>Passwort Eingabe</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Passwort</translation>
    </message>
</context>
<context>
    <name>PreCalibrationDialog</name>
    <message>
        <source>**Calibration can not be performed if a channel configuration is active.**

Currently the configuration is active on channel **{}**. Perform the following
steps to deactivate the configuration. The entered values will not get lost,
but a possible conversion function may be recalculated as the calibration
will change the value.

1. Make sure the *Active* checkbox is clear for each channel
2. Write down the configuration by pressing the *Write* button
3. Read back the configuration by pressing the *Read* button

After that, you should be able to perform the calibration.</source>
        <translation>**Eine Kalibration ist nicht möglich, solange eine Kanalkonfiguration aktiv ist.**

Derzeit ist die Konfiguration auf Kanal **{}** aktiv. Führen Sie die folgenden
Schritte aus, um die Konfiguration zu deaktivieren. Die eingegebenen Werte gehen
nicht verloren, eine vorhandene Umrechnungsfunktion wird aber womöglich neu
berechnet, da die Kalibration den Wert verändert.

1. Stellen Sie sicher, dass das Kästchen *Aktiviert* bei keinem Kanal gesetzt ist
2. Schreiben Sie die Konfiguration mit der Schaltfläche *Schreiben*
3. Lesen Sie die Konfiguration mit der Schaltfläche *Lesen* zurück

Danach sollte die Kalibration möglich sein.</translation>
    </message>
    <message>
        <source>Kiv VornConfigurator - Calibration</source>
        <translation>Kiv VornConfigurator - Kalibration</translation>
    </message>
</context>
<context>
    <name>Userconfig_1</name>
    <message>
        <source>Description</source>
        <translation>Beschreibung</translation>
    </message>
    <message>
        <source>Form</source>
        <translation></translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>Sensor Name</source>
        <translation>Sensor Name</translation>
    </message>
    <message>
        <source>User</source>
        <translation>Benutzer</translation>
    </message>
</context>
<context>
    <name>VornConfigurator</name>
    <message>
        <source>Enter a password to protect the new configuration</source>
        <translation>Passwort zum Schutz der neuen Konfiguration eingeben</translation>
    </message>
    <message>
        <source>Enter the password to unlock the current configuration</source>
        <translation>Passwort zum Entsperren der aktuellen Konfiguration eingeben</translation>
    </message>
    <message>
        <source>Error getting user config: {}</source>
        <translation>Fehler beim Lesen der Benutzerkonfiguration: {}</translation>
    </message>
    <message>
        <source>Kiv VornConfigurator</source>
        <translation>Kiv VornConfigurator</translation>
    </message>
    <message>
        <source>Load application v{}</source>
        <translation>Anwendung v{} laden</translation>
    </message>
    <message>
        <source>Reading configuration succeeded</source>
        <translation>Konfiguration erfolgreich gelesen</translation>
    </message>
    <message>
        <source>Updated configuration downloaded</source>
        <translation>Aktualisierte Konfiguration heruntergeladen</translation>
    </message>
    <message>
        <source>Writing configuration failed</source>
        <translation>Schreiben der Konfiguration fehlgeschlagen</translation>
    </message>
    <message>
        <source>Writing configuration succeeded</source>
        <translation>Konfiguration erfolgreich geschrieben</translation>
    </message>
    <message>
        <source>Wrong password to unlock current configuration</source>
        <translation>Falsches Passwort zum Entsperren der aktuellen Konfiguration</translation>
    </message>
    <message>
        <source>v{} available</source>
        <translation>v{} verfügbar</translation>
    </message>
</context>
</TS>
