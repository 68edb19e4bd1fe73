-- LIS test database: the tables and columns that host query processing and
-- the analyzer list read, with the keys and indexes of a real LIS and a few
-- columns of its own that Quillon never reads. UTF-8 text; one statement per
-- ";" at the end of a line.

CREATE TABLE cli_clientes (
    cli_cod      INTEGER      NOT NULL,
    cli_nom      VARCHAR(100) NOT NULL,
    cli_dat_cad  TIMESTAMP    DEFAULT CURRENT_TIMESTAMP,
    cli_obs      BLOB SUB_TYPE TEXT,
    CONSTRAINT pk_cli_clientes PRIMARY KEY (cli_cod)
);
CREATE INDEX idx_cli_nom ON cli_clientes (cli_nom);

CREATE TABLE cpf_clientepessoafisica (
    cli_cod      INTEGER     NOT NULL,
    cpf_num      VARCHAR(11),
    cpf_dta_nas  DATE,
    cpf_sex      CHAR(1),
    CONSTRAINT pk_cpf_clientepessoafisica PRIMARY KEY (cli_cod),
    CONSTRAINT fk_cpf_cli FOREIGN KEY (cli_cod) REFERENCES cli_clientes (cli_cod)
);

CREATE TABLE med_medicos (
    med_cod      INTEGER     NOT NULL,
    med_nom      VARCHAR(80) NOT NULL,
    med_crm      VARCHAR(15),
    med_uf       CHAR(2),
    CONSTRAINT pk_med_medicos PRIMARY KEY (med_cod)
);

CREATE TABLE grp_grupos (
    grp_cod      SMALLINT    NOT NULL,
    grp_dsc      VARCHAR(60) NOT NULL,
    CONSTRAINT pk_grp_grupos PRIMARY KEY (grp_cod)
);

CREATE TABLE mat_material (
    mat_cod      INTEGER     NOT NULL,
    mat_dsc      VARCHAR(50) NOT NULL,
    CONSTRAINT pk_mat_material PRIMARY KEY (mat_cod)
);

CREATE TABLE exa_exames (
    exa_cod      INTEGER       NOT NULL,
    exa_mne      VARCHAR(10)   NOT NULL,
    exa_dsc      VARCHAR(80)   NOT NULL,
    exa_prc      NUMERIC(15,2),
    CONSTRAINT pk_exa_exames PRIMARY KEY (exa_cod)
);
CREATE UNIQUE INDEX idx_exa_mne ON exa_exames (exa_mne);

-- apa_pro_int: the analyzer's interface protocol; 5 is the ASTM interface.
CREATE TABLE apa_aparelhos (
    apa_cod      INTEGER     NOT NULL,
    apa_dsc      VARCHAR(70) NOT NULL,
    apa_pro_int  SMALLINT,
    apa_ati      CHAR(1)     DEFAULT 'S' NOT NULL,
    CONSTRAINT pk_apa_aparelhos PRIMARY KEY (apa_cod)
);
CREATE INDEX idx_apa_pro_int ON apa_aparelhos (apa_pro_int);

-- mla_tpo_itf: "A" interfaced with the analyzer apa_cod, "M" typed by hand.
CREATE TABLE mla_modelolaudo (
    exa_cod      INTEGER     NOT NULL,
    mla_cod      INTEGER     NOT NULL,
    mla_dsc      VARCHAR(60),
    apa_cod      INTEGER,
    mla_tpo_itf  CHAR(1),
    CONSTRAINT pk_mla_modelolaudo PRIMARY KEY (exa_cod, mla_cod),
    CONSTRAINT fk_mla_exa FOREIGN KEY (exa_cod) REFERENCES exa_exames (exa_cod),
    CONSTRAINT fk_mla_apa FOREIGN KEY (apa_cod) REFERENCES apa_aparelhos (apa_cod)
);

CREATE TABLE are_atributosresultado (
    exa_cod      INTEGER     NOT NULL,
    mla_cod      INTEGER     NOT NULL,
    are_cod      INTEGER     NOT NULL,
    are_dsc      VARCHAR(60),
    are_nom_apa  VARCHAR(20),
    are_uni      VARCHAR(15),
    CONSTRAINT pk_are_atributosresultado PRIMARY KEY (exa_cod, mla_cod, are_cod),
    CONSTRAINT fk_are_mla FOREIGN KEY (exa_cod, mla_cod) REFERENCES mla_modelolaudo (exa_cod, mla_cod)
);

-- ped_cod_vis: the order code printed on the sample's barcode.
-- ped_urg: "Y" urgent, "N" routine (a CHAR: stored with padding blanks).
CREATE TABLE ped_pedidos (
    ped_cod      INTEGER     NOT NULL,
    ped_cod_vis  VARCHAR(18) NOT NULL,
    ped_dat      TIMESTAMP   NOT NULL,
    ped_urg      CHAR(3)     DEFAULT 'N' NOT NULL,
    cli_cod      INTEGER     NOT NULL,
    med_cod      INTEGER,
    grp_cod      SMALLINT    NOT NULL,
    ped_obs      BLOB SUB_TYPE TEXT,
    CONSTRAINT pk_ped_pedidos PRIMARY KEY (ped_cod),
    CONSTRAINT fk_ped_cli FOREIGN KEY (cli_cod) REFERENCES cli_clientes (cli_cod),
    CONSTRAINT fk_ped_med FOREIGN KEY (med_cod) REFERENCES med_medicos (med_cod),
    CONSTRAINT fk_ped_grp FOREIGN KEY (grp_cod) REFERENCES grp_grupos (grp_cod)
);
CREATE UNIQUE INDEX idx_ped_cod_vis ON ped_pedidos (ped_cod_vis);
CREATE DESCENDING INDEX idx_ped_dat ON ped_pedidos (ped_dat);

-- exp_sta: 1 waiting for the sample, 2 sample taken (to be analysed),
-- 3 result released. exp_tpo: 1 normal, 2 repetition, others (3 courtesy,
-- 5 sent out) and NULL.
CREATE TABLE exp_examespedidos (
    ped_cod      INTEGER     NOT NULL,
    exa_cod      INTEGER     NOT NULL,
    mat_cod      INTEGER     NOT NULL,
    exp_sta      SMALLINT    NOT NULL,
    exp_tpo      SMALLINT,
    exp_dat_col  TIMESTAMP,
    CONSTRAINT pk_exp_examespedidos PRIMARY KEY (ped_cod, exa_cod, mat_cod),
    CONSTRAINT fk_exp_ped FOREIGN KEY (ped_cod) REFERENCES ped_pedidos (ped_cod),
    CONSTRAINT fk_exp_exa FOREIGN KEY (exa_cod) REFERENCES exa_exames (exa_cod),
    CONSTRAINT fk_exp_mat FOREIGN KEY (mat_cod) REFERENCES mat_material (mat_cod)
);
CREATE INDEX idx_exp_exa ON exp_examespedidos (exa_cod);
CREATE INDEX idx_exp_sta ON exp_examespedidos (exp_sta);
